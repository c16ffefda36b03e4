// TLS over a connected TcpStream: version-flexible client, cipher list
// "DEFAULT", server name indication, and the peer's chain and host name
// verified against the library's default trust store (so SSL_CERT_FILE and
// SSL_CERT_DIR apply). Closing sends close-notify. Never throws.
#ifndef FETCH_TLS_STREAM_H_
#define FETCH_TLS_STREAM_H_

#include <chrono>
#include <memory>
#include <string>

#include "common/diagnostics.h"
#include "fetch/stream.h"
#include "fetch/tcp_stream.h"

namespace fetch {

class TlsStream final : public Stream {
 public:
  // Runs the handshake on `tcp` for the URL host `host` within `timeout`.
  // nullptr when the library is unavailable, the handshake fails or times
  // out, or the certificate does not verify; then `failure`, when given,
  // holds the library's reason.
  static std::unique_ptr<TlsStream> Handshake(std::unique_ptr<TcpStream> tcp,
                                              const std::string& host,
                                              std::chrono::milliseconds timeout,
                                              common::FetchFailure* failure = nullptr);
  ~TlsStream() override;

  ReadResult Read(char* buffer, std::size_t size) override;
  bool WriteAll(std::string_view data) override;
  std::string WriteFailure() const override;
  void Close() override;

 private:
  struct Impl;
  explicit TlsStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fetch

#endif  // FETCH_TLS_STREAM_H_
