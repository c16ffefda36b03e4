// A TCP connection with bounded waits: name resolution (IPv4 first, one
// address, "localhost" is 127.0.0.1), a connect bounded by the time limit,
// and reads and writes that wait at most that limit for the peer. Never
// throws; failures are results. Writes never raise SIGPIPE.
#ifndef FETCH_TCP_STREAM_H_
#define FETCH_TCP_STREAM_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/diagnostics.h"
#include "common/posix_file.h"
#include "fetch/stream.h"

namespace fetch {

enum class SocketWait { kReady, kTimeout, kError };

// Waits until `fd` is readable (or writable) for at most `timeout`;
// interrupted waits resume without extending it.
SocketWait WaitForSocket(int fd, bool for_write, std::chrono::milliseconds timeout);

// WaitForSocket for a read that found nothing there yet: nullopt once the
// socket is ready (read again), else the result the read ends with.
std::optional<ReadResult> WaitInRead(int fd, bool for_write, std::chrono::milliseconds timeout);

class TcpStream final : public Stream {
 public:
  // Resolves `host` and connects to its first address at `port` (text, as in
  // a URL). nullptr when the name does not resolve, the connection fails or
  // `timeout` passes first; then `failure`, when given, says which and why.
  static std::unique_ptr<TcpStream> Connect(const std::string& host, const std::string& port,
                                            std::chrono::milliseconds timeout,
                                            common::FetchFailure* failure = nullptr);

  ReadResult Read(char* buffer, std::size_t size) override;
  bool WriteAll(std::string_view data) override;
  std::string WriteFailure() const override { return write_failure_; }
  void Close() override;

  // The connected, non-blocking socket (for the TLS layer on top).
  int fd() const { return fd_.get(); }

 private:
  TcpStream(common::UniqueFd fd, std::chrono::milliseconds timeout)
      : fd_(std::move(fd)), timeout_(timeout) {}

  bool WriteFailed(std::string reason);

  common::UniqueFd fd_;
  std::chrono::milliseconds timeout_;
  std::string write_failure_;
};

}  // namespace fetch

#endif  // FETCH_TCP_STREAM_H_
