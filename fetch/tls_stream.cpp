#include "fetch/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/diagnostics.h"
#include "common/errors.h"
#include "common/sys_error.h"
#include "fetch/md5.h"
#include "fetch/url_fetch.h"

namespace fetch {
namespace {

// How much the library reads from the socket at once: two full records, so a
// big body takes about one system call per record while the buffer, which
// every record is decrypted in and copied out of, stays in the CPU cache.
// Larger buffers (256 KiB) were measured slower, smaller ones no faster.
constexpr long kSocketReadBuffer = 32 * 1024;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BioMethodFree {
  void operator()(BIO_METHOD* method) const { BIO_meth_free(method); }
};

// What the socket glue remembers of the last failure, so that a close or a
// reset by the peer can be told apart from a broken connection.
struct SocketState {
  int fd = -1;
  bool peer_closed = false;
  int last_errno = 0;
  // Reads find nothing while set: the library sees no byte of the peer's.
  bool reads_held = false;
};

// The library's own socket glue writes with write(2), which raises SIGPIPE
// on a connection the peer has dropped; this one sends with MSG_NOSIGNAL.
int SocketWrite(BIO* bio, const char* data, std::size_t size, std::size_t* written) {
  auto* state = static_cast<SocketState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const ssize_t n = ::send(state->fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) {
      *written = static_cast<std::size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_write(bio);
    } else {
      state->last_errno = errno;
    }
    return 0;
  }
}

int SocketRead(BIO* bio, char* data, std::size_t size, std::size_t* read) {
  auto* state = static_cast<SocketState*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (state->reads_held) {
    BIO_set_retry_read(bio);
    return 0;
  }
  for (;;) {
    const ssize_t n = ::recv(state->fd, data, size, 0);
    if (n > 0) {
      *read = static_cast<std::size_t>(n);
      return 1;
    }
    if (n == 0) {
      state->peer_closed = true;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      BIO_set_retry_read(bio);
    } else {
      if (errno == ECONNRESET) state->peer_closed = true;
      state->last_errno = errno;
    }
    return 0;
  }
}

long SocketCtrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int SocketCreate(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  static const std::unique_ptr<BIO_METHOD, BioMethodFree> method = [] {
    std::unique_ptr<BIO_METHOD, BioMethodFree> m(
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "fetch socket"));
    if (m && (BIO_meth_set_write_ex(m.get(), SocketWrite) != 1 ||
              BIO_meth_set_read_ex(m.get(), SocketRead) != 1 ||
              BIO_meth_set_ctrl(m.get(), SocketCtrl) != 1 ||
              BIO_meth_set_create(m.get(), SocketCreate) != 1)) {
      m.reset();
    }
    return m;
  }();
  return method.get();
}

// A client context: version-flexible, cipher list "DEFAULT", the peer's
// chain verified (against the trust that RunContext loads), reading ahead in
// large pieces. Client contexts keep no sessions: nothing of one connection
// is resumed by the next.
std::unique_ptr<SSL_CTX, SslCtxFree> NewClientContext() {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT") != 1) return nullptr;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), kSocketReadBuffer);
  return ctx;
}

// The client context of the whole run: made at the first https fetch and
// kept for those that follow, with the trust store it loaded the first
// time, so that the store is read once per run, not once per connection. It
// is the store the environment names (SSL_CERT_FILE, SSL_CERT_DIR): should
// they name another, another context is made for it.
class RunContext {
 public:
  // A new connection of the context for the trust the environment names
  // now; `trust_loaded` tells whether that context has its store yet.
  // nullptr when the library fails.
  SSL* NewConnection(bool& trust_loaded) {
    const std::lock_guard<std::mutex> lock(mutex_);
    std::optional<std::string> file = Variable(X509_get_default_cert_file_env());
    std::optional<std::string> dir = Variable(X509_get_default_cert_dir_env());
    if (!ctx_ || file != file_ || dir != dir_) {
      ctx_ = NewClientContext();
      file_ = std::move(file);
      dir_ = std::move(dir);
      trust_loaded_ = false;
    }
    if (!ctx_) return nullptr;
    trust_loaded = trust_loaded_;
    return SSL_new(ctx_.get());  // holds the context for as long as it lives
  }

  // Loads the library's default trust store into `ssl`'s context, unless
  // that is done already. False when it cannot be loaded.
  bool LoadTrust(SSL* ssl) {
    const std::lock_guard<std::mutex> lock(mutex_);
    SSL_CTX* ctx = SSL_get_SSL_CTX(ssl);
    if (ctx == ctx_.get() && trust_loaded_) return true;
    if (SSL_CTX_set_default_verify_paths(ctx) != 1) return false;
    if (ctx == ctx_.get()) trust_loaded_ = true;
    return true;
  }

  static RunContext& Get() {
    static RunContext* const context = new RunContext;  // kept to the end of the process
    return *context;
  }

 private:
  static std::optional<std::string> Variable(const char* name) {
    const char* value = name != nullptr ? ::secure_getenv(name) : nullptr;
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  std::mutex mutex_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::optional<std::string> file_;
  std::optional<std::string> dir_;
  bool trust_loaded_ = false;
};

bool IsIpLiteral(const std::string& host) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// What the peer's certificate must be issued for: the URL's host name, which
// server name indication also carries, or its address. The library checks
// both: a name against the certificate's DNS names, or its subject's common
// name when it has none; an address against its IP addresses.
bool SetUpPeerCheck(SSL* ssl, const std::string& host) {
  if (IsIpLiteral(host)) {
    // Name indication carries names only; an address is checked as such.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  // A wildcard stands for a whole label only ("*.example.org", not "w*.example.org").
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// The library's reason for the failure of the last call on `ssl` that
// returned `rc`, as it would print it: "certificate verify failed: unable to
// get local issuer certificate", "wrong version number", or what the socket
// said.
std::string FailureReason(SSL* ssl, int rc, const SocketState& socket) {
  const int error = SSL_get_error(ssl, rc);
  const unsigned long queued = ERR_peek_last_error();
  std::string reason;
  if (queued != 0) {
    const char* text = ERR_reason_error_string(queued);
    reason = text != nullptr ? text : "a TLS protocol error";
  } else if (error == SSL_ERROR_SYSCALL && socket.last_errno != 0) {
    reason = common::ErrnoText(socket.last_errno);
  } else if (socket.peer_closed) {
    reason = "the server closed the connection";
  } else {
    reason = "a TLS protocol error";
  }
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    reason += ": ";
    reason += X509_verify_cert_error_string(verified);
  }
  return reason;
}

// The client handshake on `ssl`, whose socket glue is `socket`, within
// `timeout`. False, with `reason` saying why, when it fails, runs out of time
// or the peer does not verify.
//
// The library's default trust store (SSL_CERT_FILE and SSL_CERT_DIR apply),
// when the run's context has not loaded it yet (`trust_loaded`), is loaded
// once the hello is out, while the server works on its answer and the
// network carries it: loading a system bundle takes longer than many a
// round trip. The reads are held until then, so nothing of the server's is
// looked at before the store is complete.
bool RunHandshake(SSL* ssl, SocketState& socket, bool trust_loaded,
                  std::chrono::milliseconds timeout, std::string& reason) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  socket.reads_held = !trust_loaded;
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int error = SSL_get_error(ssl, rc);
    if (error == SSL_ERROR_WANT_READ && socket.reads_held) {
      if (!RunContext::Get().LoadTrust(ssl)) {
        reason = "the trust store cannot be loaded";
        return false;
      }
      socket.reads_held = false;
      continue;
    }
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      reason = FailureReason(ssl, rc, socket);
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const SocketWait wait = left.count() <= 0
                                ? SocketWait::kTimeout
                                : WaitForSocket(socket.fd, error == SSL_ERROR_WANT_WRITE, left);
    if (wait == SocketWait::kTimeout) {
      reason = "no answer within " + common::WaitText(timeout);
      return false;
    }
    if (wait == SocketWait::kError) {
      reason = common::ErrnoText(errno);
      return false;
    }
  }
  if (SSL_get_verify_result(ssl) != X509_V_OK || SSL_get0_peer_certificate(ssl) == nullptr) {
    reason = "the server's certificate was not verified";
    return false;
  }
  return true;
}

// nullptr, with `failure` (when given) saying why the handshake failed.
std::unique_ptr<TlsStream> HandshakeFailed(common::FetchFailure* failure, std::string reason) {
  if (failure != nullptr) *failure = {common::FetchPhase::kTlsHandshake, std::move(reason)};
  return nullptr;
}

}  // namespace

struct TlsStream::Impl {
  std::unique_ptr<TcpStream> tcp;
  SocketState socket;
  std::unique_ptr<SSL, SslFree> ssl;  // owns the BIO; holds the run's context
  std::chrono::milliseconds timeout{0};
  bool broken = false;  // after a fatal error no close-notify may be sent
  bool closed = false;
  std::string write_failure;  // why the last WriteAll failed

  // Waits for what the last call asked for.
  SocketWait WaitFor(int ssl_error) const {
    return WaitForSocket(socket.fd, ssl_error == SSL_ERROR_WANT_WRITE, timeout);
  }
};

bool InitTls() { return OPENSSL_init_ssl(0, nullptr) == 1; }

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsStream::~TlsStream() { Close(); }

std::unique_ptr<TlsStream> TlsStream::Handshake(std::unique_ptr<TcpStream> tcp,
                                                const std::string& host,
                                                std::chrono::milliseconds timeout,
                                                common::FetchFailure* failure) {
  if (!tcp) return HandshakeFailed(failure, "no connection");
  if (host.find('\0') != std::string::npos)
    return HandshakeFailed(failure, "a NUL byte in the host");
  if (!InitTls()) return HandshakeFailed(failure, "the TLS library is unavailable");
  const BIO_METHOD* method = SocketMethod();
  if (method == nullptr) return HandshakeFailed(failure, "the TLS library failed to start");
  ERR_clear_error();

  auto impl = std::make_unique<Impl>();
  impl->socket.fd = tcp->fd();
  impl->tcp = std::move(tcp);
  impl->timeout = timeout;
  bool trust_loaded = false;
  impl->ssl.reset(RunContext::Get().NewConnection(trust_loaded));
  SSL* ssl = impl->ssl.get();
  if (ssl == nullptr || !SetUpPeerCheck(ssl, host)) {
    return HandshakeFailed(failure, "the TLS library failed to start");
  }
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return HandshakeFailed(failure, "the TLS library failed to start");
  BIO_set_data(bio, &impl->socket);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  std::string reason;
  if (!RunHandshake(ssl, impl->socket, trust_loaded, timeout, reason)) {
    return HandshakeFailed(failure, std::move(reason));
  }
  return std::unique_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

ReadResult TlsStream::Read(char* buffer, std::size_t size) {
  Impl& s = *impl_;
  if (s.closed || s.broken) return {ReadResult::Status::kError, 0};
  std::size_t total = 0;
  for (;;) {
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_read_ex(s.ssl.get(), buffer + total, size - total, &n);
    if (rc == 1) {
      total += n;
      if (total == size) return {ReadResult::Status::kData, total};
      continue;  // take what is already there, one record at a time
    }
    const int error = SSL_get_error(s.ssl.get(), rc);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      if (total > 0) return {ReadResult::Status::kData, total};
      if (const auto ended = WaitInRead(s.socket.fd, error == SSL_ERROR_WANT_WRITE, s.timeout)) {
        return *ended;
      }
      continue;
    }
    if (total > 0) return {ReadResult::Status::kData, total};
    if (error == SSL_ERROR_ZERO_RETURN) return {ReadResult::Status::kEnd, 0};
    s.broken = true;
    // A close without close-notify, or a reset, ends the data as a close
    // does; anything else is a broken connection.
    if (s.socket.peer_closed) return {ReadResult::Status::kEnd, 0};
    return {ReadResult::Status::kError, 0};
  }
}

bool TlsStream::WriteAll(std::string_view data) {
  Impl& s = *impl_;
  if (s.closed || s.broken) {
    s.write_failure = "the connection is closed";
    return false;
  }
  while (!data.empty()) {
    ERR_clear_error();
    std::size_t n = 0;
    const int rc = SSL_write_ex(s.ssl.get(), data.data(), data.size(), &n);
    if (rc == 1) {
      data.remove_prefix(n);
      continue;
    }
    const int error = SSL_get_error(s.ssl.get(), rc);
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      s.write_failure = FailureReason(s.ssl.get(), rc, s.socket);
      s.broken = true;
      return false;
    }
    switch (s.WaitFor(error)) {
      case SocketWait::kReady:
        break;
      case SocketWait::kTimeout:
        s.write_failure = "the server took nothing for " + common::WaitText(s.timeout);
        return false;
      case SocketWait::kError:
        s.write_failure = common::ErrnoText(errno);
        return false;
    }
  }
  return true;
}

std::string TlsStream::WriteFailure() const { return impl_->write_failure; }

void TlsStream::Close() {
  if (!impl_ || impl_->closed) return;
  Impl& s = *impl_;
  s.closed = true;
  if (!s.broken) {
    // Send our close-notify without waiting for the peer's: the response has
    // been read, and the peer may already be gone.
    ERR_clear_error();
    const int rc = SSL_shutdown(s.ssl.get());
    if (rc < 0 && SSL_get_error(s.ssl.get(), rc) == SSL_ERROR_WANT_WRITE &&
        s.WaitFor(SSL_ERROR_WANT_WRITE) == SocketWait::kReady) {
      ERR_clear_error();
      (void)SSL_shutdown(s.ssl.get());
    }
  }
  ERR_clear_error();
  s.ssl.reset();
  s.tcp->Close();
}

// The digest of fetch/md5.h, kept here with the rest of the library's glue.
struct Md5::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx;
  bool failed = false;
};

Md5::Md5() : context_(std::make_unique<Context>()) {
  ERR_clear_error();
  context_->ctx.reset(EVP_MD_CTX_new());
  if (!context_->ctx) throw common::EOutOfMemory();
  context_->failed = EVP_DigestInit_ex(context_->ctx.get(), EVP_md5(), nullptr) != 1;
  ERR_clear_error();
}

Md5::~Md5() = default;

void Md5::Update(std::string_view bytes) {
  if (context_->failed) return;
  context_->failed = EVP_DigestUpdate(context_->ctx.get(), bytes.data(), bytes.size()) != 1;
  ERR_clear_error();
}

std::string Md5::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (context_->failed || EVP_DigestFinal_ex(context_->ctx.get(), digest, &size) != 1) {
    context_->failed = true;
    ERR_clear_error();
    return "";
  }
  context_->failed = true;  // finished: a second call gives ""
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 15];
  }
  return hex;
}

}  // namespace fetch
