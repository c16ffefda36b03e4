// A scripted HTTP(S) server on 127.0.0.1 for tests. It serves connections
// one after another on its own thread: reads each request up to its blank
// line, records it, and sends the handler's reply piece by piece (optional
// pauses), then closes, resets or stalls. All its waits are bounded.
#ifndef SUPPORT_LOOPBACK_SERVER_H_
#define SUPPORT_LOOPBACK_SERVER_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

struct ReplyPiece {
  std::string bytes;
  std::chrono::milliseconds pause_before{0};  // wait this long before sending
};

enum class ReplyEnd {
  kClose,  // orderly close (over TLS after close-notify)
  kReset,  // abortive close: SO_LINGER 0, the client sees a reset
  kStall,  // send nothing more; close only after `stall`, a client close or Stop()
};

struct Reply {
  std::vector<ReplyPiece> pieces;
  ReplyEnd end = ReplyEnd::kClose;
  std::chrono::milliseconds stall{10000};

  // One piece of bytes, then `end`.
  static Reply Bytes(std::string bytes, ReplyEnd end = ReplyEnd::kClose);
};

// Certificate chain and key files for a TLS server.
struct ServerTls {
  std::string cert_file;
  std::string key_file;
};

// What the server saw of one TLS client, recorded when its connection ended.
struct TlsClientRecord {
  std::string server_name;  // the name indication it sent; empty when none
  // Its close-notify arrived before the connection ended (looked for after a
  // reply that ends with kClose; false after the other ends).
  bool close_notify = false;
};

// Called on the server thread with the raw request (up to and including the
// blank line); must be safe to call from there.
using ReplyHandler = std::function<Reply(const std::string& request)>;

// The request-target of the request line ("GET /a?b HTTP/1.0" gives "/a?b").
std::string RequestTarget(const std::string& request);

class LoopbackServer {
 public:
  // Listens on `address`:`port` (an IPv4 literal; port 0: a free one, see
  // port()). With `tls` it speaks TLS; a failed handshake just ends that
  // connection. Throws std::runtime_error when it cannot listen or load the
  // certificate.
  explicit LoopbackServer(ReplyHandler handler, std::optional<ServerTls> tls = std::nullopt,
                          int port = 0, const std::string& address = "127.0.0.1");
  // Finish().
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  int port() const { return port_; }
  // "http://<address>:<port>" or "https://localhost:<port>", no trailing "/".
  std::string BaseUrl() const;
  // Every request recorded so far, in arrival order.
  std::vector<std::string> Requests() const;
  // Connections accepted so far (including those whose handshake failed).
  int Connections() const { return connections_.load(); }
  // One record per TLS connection whose handshake succeeded, in order.
  std::vector<TlsClientRecord> TlsClients() const;
  // Accepts no further connection; the one being served goes on.
  void Stop();
  // Stop(), then waits until the connection being served has ended, so that
  // everything it recorded is in (bounded: every wait of the thread is).
  void Finish();

 private:
  struct Tls;
  void Serve();
  void ServeOne(int fd);

  ReplyHandler handler_;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd: readable once Stop() was called
  int port_ = 0;
  std::string address_;
  std::atomic<int> connections_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<TlsClientRecord> tls_clients_;
  std::thread thread_;
};

}  // namespace testing_support

#endif  // SUPPORT_LOOPBACK_SERVER_H_
