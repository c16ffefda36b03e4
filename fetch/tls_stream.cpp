#include "fetch/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>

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
        BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "transfer socket"));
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

// The default trust store is a bundle file and a hashed directory. The
// library's own default loads and decodes every certificate of the bundle up
// front (some 20 ms for a system bundle, most of it spent decoding public
// keys) and asks the directory only for names the bundle lacks. This lookup
// makes the same decision for less:
// - At the first lookup the bundle is read and decoded exactly as the
//   default reads it, but in a library context without providers, so the
//   keys are left undecoded (a quarter of the cost). A bundle the default
//   would refuse as a whole (one broken block) contributes nothing here too;
//   one this reading cannot take (a private key in it, say) is read again
//   the default way.
// - A name asked for gets the bundle's certificates of that name, decoded
//   fully, in the store, as the default store would hold them.
// - Only for a name the bundle lacks is the directory asked, through the
//   library's own directory lookup on a store of its own. Everything that
//   lookup loads is copied over, with the bundle's certificates of the same
//   names, since the default store would hold both.
// Revocation lists are never asked for: no revocation check is enabled.

// A library context with the null provider only: no algorithm can be
// fetched from it, so decoding a certificate there skips its key.
OSSL_LIB_CTX* KeylessContext() {
  static OSSL_LIB_CTX* const context = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c != nullptr && OSSL_PROVIDER_load(c, "null") == nullptr) {
      OSSL_LIB_CTX_free(c);
      c = nullptr;
    }
    return c;
  }();
  return context;
}

struct X509InfoStackFree {
  void operator()(STACK_OF(X509_INFO) * infos) const {
    sk_X509_INFO_pop_free(infos, X509_INFO_free);
  }
};
struct X509StoreFree {
  void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

// The bundle as the default store would load it; empty when it would load
// nothing. Errors are left off the queue, as the default clears them.
std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackFree> ReadBundle(OSSL_LIB_CTX* context) {
  const char* env = ::secure_getenv(X509_get_default_cert_file_env());
  const char* path = env != nullptr ? env : X509_get_default_cert_file();
  std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackFree> infos;
  BIO* in = BIO_new_file(path, "r");
  if (in != nullptr) {
    // "" as the password of encrypted blocks, as the default passes it.
    infos.reset(
        PEM_X509_INFO_read_bio_ex(in, nullptr, nullptr, const_cast<char*>(""), context, nullptr));
    BIO_free(in);
  }
  return infos;
}

class LazyTrust {
 public:
  // Puts the certificates of `name` into `store` as the default store would
  // hold them. False when it holds none.
  bool Load(X509_STORE* store, const X509_NAME* name) {
    if (!bundle_read_) ReadBundleOnce();
    if (AddFromBundle(store, name)) return true;
    LoadFromDirectory(store, name);
    return X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509,
                                           const_cast<X509_NAME*>(name)) != nullptr;
  }

 private:
  void ReadBundleOnce() {
    bundle_read_ = true;
    ERR_set_mark();
    if (OSSL_LIB_CTX* keyless = KeylessContext()) {
      bundle_ = ReadBundle(keyless);
      keyless_ = bundle_ != nullptr;
    }
    if (!bundle_) bundle_ = ReadBundle(nullptr);
    ERR_pop_to_mark();
  }

  // The bundle's certificates of `name`, decoded with their keys.
  bool AddFromBundle(X509_STORE* store, const X509_NAME* name) {
    if (!bundle_) return false;
    bool added = false;
    for (int i = 0; i < sk_X509_INFO_num(bundle_.get()); ++i) {
      X509* cert = sk_X509_INFO_value(bundle_.get(), i)->x509;
      if (cert == nullptr || X509_NAME_cmp(X509_get_subject_name(cert), name) != 0) continue;
      std::unique_ptr<X509, X509Free> full;
      if (keyless_) {
        // Encoded and decoded again, trust settings included, in the
        // default context.
        unsigned char* der = nullptr;
        const int length = i2d_X509_AUX(cert, &der);
        if (length <= 0) continue;
        const unsigned char* p = der;
        full.reset(d2i_X509_AUX(nullptr, &p, length));
        OPENSSL_free(der);
      } else if (X509_up_ref(cert) == 1) {
        full.reset(cert);
      }
      if (full && X509_STORE_add_cert(store, full.get()) == 1) added = true;
    }
    return added;
  }

  void LoadFromDirectory(X509_STORE* store, const X509_NAME* name) {
    if (!directory_store_) {
      directory_store_.reset(X509_STORE_new());
      if (!directory_store_) return;
      directory_ = X509_STORE_add_lookup(directory_store_.get(), X509_LOOKUP_hash_dir());
      if (directory_ == nullptr) return;
      ERR_set_mark();
      (void)X509_LOOKUP_add_dir(directory_, nullptr, X509_FILETYPE_DEFAULT);
      ERR_pop_to_mark();
    }
    if (directory_ == nullptr) return;
    X509_OBJECT* found = X509_OBJECT_new();
    if (found == nullptr) return;
    ERR_set_mark();
    // What a lookup hands back carries no reference of its own; one is
    // taken so that freeing the object leaves the store's alone.
    if (X509_LOOKUP_by_subject(directory_, X509_LU_X509, name, found) == 1) {
      (void)X509_OBJECT_up_ref_count(found);
    }
    ERR_pop_to_mark();
    X509_OBJECT_free(found);
    const STACK_OF(X509_OBJECT)* loaded = X509_STORE_get0_objects(directory_store_.get());
    for (int i = 0; i < sk_X509_OBJECT_num(loaded); ++i) {
      X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(loaded, i));
      if (cert == nullptr) continue;
      (void)X509_STORE_add_cert(store, cert);
      (void)AddFromBundle(store, X509_get_subject_name(cert));
    }
  }

  bool bundle_read_ = false;
  bool keyless_ = false;  // bundle_ was decoded without keys
  std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackFree> bundle_;
  std::unique_ptr<X509_STORE, X509StoreFree> directory_store_;
  X509_LOOKUP* directory_ = nullptr;  // owned by directory_store_
};

int LazyTrustNew(X509_LOOKUP* lookup) {
  LazyTrust* trust = new (std::nothrow) LazyTrust();
  if (trust == nullptr) return 0;
  return X509_LOOKUP_set_method_data(lookup, reinterpret_cast<char*>(trust));
}

void LazyTrustFree(X509_LOOKUP* lookup) {
  delete reinterpret_cast<LazyTrust*>(X509_LOOKUP_get_method_data(lookup));
}

int LazyTrustBySubject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                       X509_OBJECT* ret) {
  auto* trust = reinterpret_cast<LazyTrust*>(X509_LOOKUP_get_method_data(lookup));
  if (trust == nullptr || type != X509_LU_X509) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  if (!trust->Load(store, name)) return 0;
  X509_OBJECT* found = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), type,
                                                       const_cast<X509_NAME*>(name));
  if (found == nullptr) return 0;
  // The caller takes a reference of its own to what a lookup returns, so the
  // one the setter adds is dropped again (the store keeps its own).
  X509* cert = X509_OBJECT_get0_X509(found);
  if (X509_OBJECT_set1_X509(ret, cert) != 1) return 0;
  X509_free(cert);
  return 1;
}

X509_LOOKUP_METHOD* LazyTrustMethod() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("default trust, looked up lazily");
    if (m != nullptr && (X509_LOOKUP_meth_set_new_item(m, LazyTrustNew) != 1 ||
                         X509_LOOKUP_meth_set_free(m, LazyTrustFree) != 1 ||
                         X509_LOOKUP_meth_set_get_by_subject(m, LazyTrustBySubject) != 1)) {
      X509_LOOKUP_meth_free(m);
      m = nullptr;
    }
    return m;
  }();
  return method;
}

bool UseDefaultTrust(SSL_CTX* ctx) {
  X509_LOOKUP_METHOD* method = LazyTrustMethod();
  return method != nullptr && X509_STORE_add_lookup(SSL_CTX_get_cert_store(ctx), method) != nullptr;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

struct TlsStream::Impl {
  std::unique_ptr<TcpStream> tcp;
  SocketState socket;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx;
  std::unique_ptr<SSL, SslFree> ssl;  // owns the BIO
  std::chrono::milliseconds timeout{0};
  bool broken = false;  // after a fatal error no close-notify may be sent
  bool closed = false;

  // Waits for what the last call asked for.
  SocketWait WaitFor(int ssl_error) const {
    return WaitForSocket(socket.fd, ssl_error == SSL_ERROR_WANT_WRITE, timeout);
  }
};

bool StartTlsLibrary() { return OPENSSL_init_ssl(0, nullptr) == 1; }

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsStream::~TlsStream() { Close(); }

std::unique_ptr<TlsStream> TlsStream::Handshake(std::unique_ptr<TcpStream> tcp,
                                                const std::string& host,
                                                std::chrono::milliseconds timeout) {
  if (!tcp || host.find('\0') != std::string::npos || !StartTlsLibrary()) return nullptr;
  const BIO_METHOD* method = SocketMethod();
  if (method == nullptr) return nullptr;
  ERR_clear_error();

  auto impl = std::make_unique<Impl>();
  impl->socket.fd = tcp->fd();
  impl->tcp = std::move(tcp);
  impl->timeout = timeout;
  impl->ctx.reset(SSL_CTX_new(TLS_client_method()));
  SSL_CTX* ctx = impl->ctx.get();
  if (ctx == nullptr || SSL_CTX_set_cipher_list(ctx, "DEFAULT") != 1 || !UseDefaultTrust(ctx)) {
    return nullptr;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_default_read_buffer_len(ctx, kSocketReadBuffer);

  impl->ssl.reset(SSL_new(ctx));
  SSL* ssl = impl->ssl.get();
  if (ssl == nullptr) return nullptr;
  if (IsIpLiteral(host)) {
    // Name indication carries names only; an address is checked as such.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) return nullptr;
  } else {
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
      return nullptr;
    }
  }
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, &impl->socket);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + timeout;
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_connect(ssl);
    if (rc == 1) break;
    const int error = SSL_get_error(ssl, rc);
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if ((error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) || left.count() <= 0 ||
        WaitForSocket(impl->socket.fd, error == SSL_ERROR_WANT_WRITE, left) != SocketWait::kReady) {
      impl->broken = true;
      return nullptr;
    }
  }
  if (SSL_get_verify_result(ssl) != X509_V_OK || SSL_get0_peer_certificate(ssl) == nullptr) {
    return nullptr;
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
      switch (s.WaitFor(error)) {
        case SocketWait::kReady:
          continue;
        case SocketWait::kTimeout:
          return {ReadResult::Status::kTimeout, 0};
        case SocketWait::kError:
          return {ReadResult::Status::kError, 0};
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
  if (s.closed || s.broken) return false;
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
      s.broken = true;
      return false;
    }
    if (s.WaitFor(error) != SocketWait::kReady) return false;
  }
  return true;
}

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

}  // namespace fetch
