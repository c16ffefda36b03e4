/*
 * Runs a scripted HTTP or HTTPS server on one background thread. The constructor binds and listens
 * before it starts the thread, Serve accepts connections one after another, and ServeOne takes
 * each through handshake, request, handler, reply pieces and the chosen ending. The eventfd is
 * written by Stop and never read, so it stays readable and interrupts every later wait on it. The
 * mutex guards the request and TLS client records, which the serving thread appends to while tests
 * may read them.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace testing_support {
namespace {

// Bounds every blocking read or write of the server thread.
constexpr int kIoTimeoutSeconds = 5;
// Tested before each read, so the stored request can pass it by up to 4095 bytes.
constexpr std::size_t kMaxRequest = 1 << 20;

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// True when `stop_fd` became readable within `wait`.
bool StopRequested(int stop_fd, std::chrono::milliseconds wait) {
  // Doubles as a sleep that Stop can cut short. A poll error other than EINTR counts as a stop.
  pollfd entry{stop_fd, POLLIN, 0};
  for (;;) {
    const int rc = ::poll(&entry, 1, static_cast<int>(wait.count()));
    if (rc >= 0) return rc > 0;
    if (errno != EINTR) return true;
  }
}

}  // namespace

struct LoopbackServer::Tls {
  struct CtxFree {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
  };
  std::unique_ptr<SSL_CTX, CtxFree> ctx;
};

Reply Reply::Bytes(std::string bytes, ReplyEnd end) {
  Reply reply;
  reply.pieces.push_back({std::move(bytes), std::chrono::milliseconds(0)});
  reply.end = end;
  return reply;
}

std::string RequestTarget(const std::string& request) {
  const std::size_t first = request.find(' ');
  if (first == std::string::npos) return "";
  const std::size_t second = request.find(' ', first + 1);
  const std::size_t line_end = request.find_first_of("\r\n");
  // npos is the largest value, so min picks whichever limit exists. For "GET /avvdat.ini HTTP/1.1"
  // the spaces are at 3 and 15, which gives 11 characters from index 4; in a request line without
  // a version the line end bounds the target instead.
  const std::size_t end = std::min(second, line_end);
  if (end == std::string::npos || end < first) return request.substr(first + 1);
  return request.substr(first + 1, end - first - 1);
}

LoopbackServer::LoopbackServer(ReplyHandler handler, std::optional<ServerTls> tls, int port,
                               const std::string& address)
    : handler_(std::move(handler)), address_(address) {
  if (tls) {
    // Loaded before a descriptor is opened, so a bad certificate leaves none to close.
    tls_ = std::make_unique<Tls>();
    tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
    if (!tls_->ctx ||
        SSL_CTX_use_certificate_chain_file(tls_->ctx.get(), tls->cert_file.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls_->ctx.get(), tls->key_file.c_str(), SSL_FILETYPE_PEM) !=
            1) {
      throw std::runtime_error("loopback server: cannot load certificate " + tls->cert_file);
    }
  }
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (listen_fd_ < 0 || stop_fd_ < 0) {
    Stop();
    throw std::runtime_error("loopback server: socket failed");
  }
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof bound;
  if (::inet_pton(AF_INET, address_.c_str(), &bound.sin_addr) != 1) {
    ::close(listen_fd_);
    ::close(stop_fd_);
    throw std::runtime_error("loopback server: not an IPv4 address: " + address_);
  }
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(listen_fd_);
    ::close(stop_fd_);
    throw std::runtime_error("loopback server: cannot listen on port " + std::to_string(port) +
                             ": errno " + std::to_string(error));
  }
  // With port 0 the kernel picks a free port, and getsockname has put the real one in `bound`.
  port_ = ntohs(bound.sin_port);
  // Started last, so that the thread finds the port, the descriptors and the TLS context already
  // set.
  thread_ = std::thread([this] { Serve(); });
}

LoopbackServer::~LoopbackServer() {
  // The thread must have ended before its descriptors are closed, as a closed number could be
  // reused while it still polls it.
  Finish();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

// Only signals; the thread may still be busy with a connection until Finish joins it.
void LoopbackServer::Stop() {
  if (stop_fd_ < 0) return;
  const std::uint64_t one = 1;
  // An eventfd write only fails on counter overflow, which a few calls never reach.
  [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
}

void LoopbackServer::Finish() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

std::string LoopbackServer::BaseUrl() const {
  // A TLS client can send localhost as its server name, which the protocol does not allow for an
  // address literal.
  return (tls_ ? "https://localhost:" : "http://" + address_ + ":") + std::to_string(port_);
}

std::vector<TlsClientRecord> LoopbackServer::TlsClients() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return tls_clients_;
}

std::vector<std::string> LoopbackServer::Requests() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void LoopbackServer::Serve() {
  // Writes to a client that has gone must fail here, not kill the tests.
  sigset_t pipe_signal;
  // Plain sends pass MSG_NOSIGNAL, but OpenSSL writes to the socket itself, so the signal is
  // blocked for the whole thread.
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

  for (;;) {
    pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so a stop wins over a connection that is waiting.
    if (entries[1].revents != 0) return;
    if (entries[0].revents == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counts connections whose TLS handshake then fails too; those leave no request record.
    ++connections_;
    const timeval timeout{kIoTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    // Each piece goes out when it is sent, not when the kernel sees fit.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ServeOne(fd);
  }
}

void LoopbackServer::ServeOne(int fd) {
  std::unique_ptr<SSL, SslFree> ssl;
  if (tls_) {
    ssl.reset(SSL_new(tls_->ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
      ERR_clear_error();
      ::close(fd);
      return;
    }
  }
  // End of stream, error and time-out all come back as -1, so callers need only test for a
  // positive count.
  auto receive = [&](char* buffer, std::size_t size) -> long {
    if (ssl) {
      std::size_t n = 0;
      return SSL_read_ex(ssl.get(), buffer, size, &n) == 1 ? static_cast<long>(n) : -1;
    }
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, size, 0);
      if (n >= 0 || errno != EINTR) return n > 0 ? static_cast<long>(n) : -1;
    }
  };
  auto send_all = [&](const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      long n;
      if (ssl) {
        std::size_t written = 0;
        n = SSL_write_ex(ssl.get(), bytes.data() + done, bytes.size() - done, &written) == 1
                ? static_cast<long>(written)
                : -1;
      } else {
        n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  };

  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos &&
         request.find("\n\n") == std::string::npos && request.size() < kMaxRequest) {
    const long n = receive(buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  {
    // Recorded before the handler runs, so once a client has seen any of the reply its request is
    // already in Requests().
    const std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
  }

  Reply reply;
  // An exception that left the thread would end the whole test process, so a throwing handler
  // becomes a reset.
  try {
    reply = handler_(request);
  } catch (...) {
    reply = Reply::Bytes("", ReplyEnd::kReset);
  }

  // Once false, the chosen ending is skipped and the connection is simply closed below.
  bool ok = true;
  bool close_notify = false;
  for (const ReplyPiece& piece : reply.pieces) {
    if (piece.pause_before.count() > 0 && StopRequested(stop_fd_, piece.pause_before)) {
      ok = false;
      break;
    }
    if (!send_all(piece.bytes)) {
      ok = false;
      break;
    }
  }

  if (ok && reply.end == ReplyEnd::kStall) {
    // Until the time is up, the client goes away, or the server stops.
    pollfd entries[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (::poll(entries, 2, static_cast<int>(reply.stall.count())) < 0 && errno == EINTR) {
    }
  } else if (ok && reply.end == ReplyEnd::kReset) {
    // An abortive close throws away what is still queued for sending; let
    // the client have the reply first (bounded wait for its acknowledgement).
    for (int i = 0; i < 200; ++i) {
      // Bytes not yet acknowledged by the client. With 200 rounds of 10 ms the wait lasts about 2
      // seconds at most.
      int queued = 0;
      if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
      if (StopRequested(stop_fd_, std::chrono::milliseconds(10))) break;
    }
    // Lingering with a time of zero makes the close below send a reset.
    const linger abort_on_close{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  } else if (ok && reply.end == ReplyEnd::kClose) {
    if (ssl) {
      (void)SSL_shutdown(ssl.get());
      // The client's close-notify, if it sends one, is the last record before
      // its close; anything else it might still send is read past.
      std::size_t n = 0;
      int rc;
      while ((rc = SSL_read_ex(ssl.get(), buffer, sizeof buffer, &n)) == 1) {
      }
      // True only if the client sent its own close-notify; a bare close or a time-out leaves it
      // false.
      close_notify = SSL_get_error(ssl.get(), rc) == SSL_ERROR_ZERO_RETURN;
    }
    ::shutdown(fd, SHUT_WR);
    // Closing with unread input would turn the close into a reset; wait for
    // the client's own close (bounded by the receive time-out).
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  if (ssl) {
    // The name belongs to `ssl`, so it is copied into the record before `ssl` is freed below.
    const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    const std::lock_guard<std::mutex> lock(mutex_);
    tls_clients_.push_back({name != nullptr ? name : "", close_notify});
  }
  ERR_clear_error();
  // Freeing the SSL object does not close the socket, because SSL_set_fd leaves the descriptor
  // with the caller.
  ssl.reset();
  ::close(fd);
}

}  // namespace testing_support
