#include "common/diagnostics.h"

#include <fcntl.h>

#include <cstdlib>

#include "common/errors.h"
#include "common/posix_file.h"
#include "common/program_texts.h"

namespace common {

std::string_view FetchPhaseName(FetchPhase phase) {
  switch (phase) {
    case FetchPhase::kNameLookup:
      return "name lookup";
    case FetchPhase::kConnect:
      return "connect";
    case FetchPhase::kProxyReply:
      return "proxy reply";
    case FetchPhase::kTlsHandshake:
      return "TLS handshake";
    case FetchPhase::kSendRequest:
      return "sending the request";
    case FetchPhase::kReadResponse:
      break;
  }
  return "reading the response";
}

std::string WaitText(std::chrono::milliseconds wait) {
  const long long ms = wait.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " seconds";
  return std::to_string(ms) + " ms";
}

std::string WithoutUserInfo(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  const std::size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const std::size_t slash = url.find('/', start);
  const std::size_t at = url.substr(0, slash).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(at + 1));
}

std::string FormatDiagnosticLine(std::initializer_list<std::string_view> fields) {
  std::string line;
  bool first = true;
  for (const std::string_view field : fields) {
    if (!first) line += kDiagnosticSeparator;
    first = false;
    for (const char c : field.substr(0, kMaxDiagnosticField)) {
      switch (c) {
        case '\\':
          line += "\\\\";
          break;
        case '\t':
          line += "\\t";
          break;
        case '\n':
          line += "\\n";
          break;
        default:
          line += c;
      }
    }
  }
  line += '\n';
  return line;
}

std::optional<std::vector<std::string>> ParseDiagnosticLine(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == kDiagnosticSeparator) {
      fields.emplace_back();
      continue;
    }
    if (c != '\\') {
      fields.back() += c;
      continue;
    }
    const char escaped = ++i < line.size() ? line[i] : '\0';
    switch (escaped) {
      case '\\':
        fields.back() += '\\';
        break;
      case 't':
        fields.back() += '\t';
        break;
      case 'n':
        fields.back() += '\n';
        break;
      default:
        return std::nullopt;
    }
  }
  return fields;
}

Diagnostics Diagnostics::FromEnvironment() {
  const char* value = std::getenv(kDiagnosticsFdVariable);
  if (value == nullptr || *value == '\0') return Diagnostics();
  int fd = 0;
  for (const char* p = value; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9' || fd > 100000) return Diagnostics();
    fd = fd * 10 + (*p - '0');
  }
  // Never one of the program's own three: their bytes stay exactly as they
  // are. The descriptor is the wrapper's; nothing the program starts gets it.
  if (fd <= 2 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Diagnostics();
  return Diagnostics(fd);
}

void Diagnostics::FetchFailed(std::string_view subject, std::string_view url,
                              const FetchFailure& failure) const {
  if (!active()) return;
  Write({kFetchDiagnostic, subject, WithoutUserInfo(url), FetchPhaseName(failure.phase),
         failure.reason});
}

void Diagnostics::ErrorReported(const Exception& error) const {
  if (!active()) return;
  Write({kErrorDiagnostic, error.ClassName(), error.message(), error.cause()});
}

void Diagnostics::Write(std::initializer_list<std::string_view> fields) const {
  // A reader that went away must not change the run.
  (void)WriteAll(fd_, FormatDiagnosticLine(fields));
}

}  // namespace common
