// The diagnostics channel (common/program_texts.h has its line format): what
// a fetch that did not complete and an error report say beyond the program's
// own output, written for the run wrapper and never to the program's
// outputs. Writing is best effort: a channel that fails changes nothing of
// the run. Nothing here throws except std::bad_alloc.
#ifndef COMMON_DIAGNOSTICS_H_
#define COMMON_DIAGNOSTICS_H_

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

class Exception;

// Where a fetch stopped.
enum class FetchPhase {
  kNameLookup,
  kConnect,
  kProxyReply,
  kTlsHandshake,
  kSendRequest,
  kReadResponse,
};

// "name lookup", "connect", "proxy reply", "TLS handshake", "sending the
// request", "reading the response".
std::string_view FetchPhaseName(FetchPhase phase);

// Why a fetch did not complete: where, and what the system, the TLS library
// or the server's behaviour said.
struct FetchFailure {
  FetchPhase phase = FetchPhase::kConnect;
  std::string reason;
};

// A wait's length for a reason's text: "90 seconds", or "400 ms" when it is
// not whole seconds.
std::string WaitText(std::chrono::milliseconds wait);

// `url` without the user information of its authority (everything up to the
// last "@" before the first "/" after "://"), so that no password is shown.
std::string WithoutUserInfo(std::string_view url);

// One line of the channel, LF included, from its fields (escaped).
std::string FormatDiagnosticLine(std::initializer_list<std::string_view> fields);

// The fields of one line (without its LF), unescaped; nullopt when an escape
// is malformed.
std::optional<std::vector<std::string>> ParseDiagnosticLine(std::string_view line);

// Longest field written, in bytes before escaping; a longer one is cut
// there (a URL can carry the whole of an index value).
inline constexpr std::size_t kMaxDiagnosticField = 1000;

class Diagnostics {
 public:
  // Writes nowhere.
  Diagnostics() = default;
  // Writes to `fd`, borrowed: it stays open as long as this object is used.
  explicit Diagnostics(int fd) : fd_(fd) {}

  // The channel kDiagnosticsFdVariable names: a decimal descriptor above 2
  // that is open. Anything else, unset included, writes nowhere.
  static Diagnostics FromEnvironment();

  bool active() const { return fd_ >= 0; }

  // `subject` is kIndexSubject or kArchiveSubject; `url` as fetched.
  void FetchFailed(std::string_view subject, std::string_view url,
                   const FetchFailure& failure) const;
  // After `error` was reported, with its cause when it has one.
  void ErrorReported(const Exception& error) const;

 private:
  void Write(std::initializer_list<std::string_view> fields) const;

  int fd_ = -1;
};

}  // namespace common

#endif  // COMMON_DIAGNOSTICS_H_
