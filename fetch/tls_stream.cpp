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
#include <set>
#include <string_view>
#include <vector>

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

// The default trust store is a bundle file and a hashed directory. The
// library's own default loads and decodes every certificate of the bundle up
// front (some 20 ms for a system bundle, most of it spent decoding public
// keys) and asks the directory only for names the bundle lacks; a bundle
// with one broken block counts for nothing. This lookup makes the same
// decision for less.
// - The bundle's blocks are read at the first lookup, and of each
//   certificate only its subject name is decoded.
// - A name the bundle lacks is asked of the directory, through the library's
//   own directory lookup on a store of its own; what it loads is copied over.
// - A name the bundle holds: when the directory holds the very same
//   certificates under it, the answer is the same whether or not the bundle
//   would load at all, and the directory's copies serve. The system's trust
//   is built that way, so this is the usual case.
// - Anything else (the two differ, a block beyond plain certificates, a
//   directory file with certificates of other names) is decided exactly as
//   the default does: the whole bundle decoded the default way, but in a
//   library context without providers, so the keys are left undecoded (a
//   quarter of the cost); the certificates of a name asked for are then
//   decoded fully and put in the store, and for names the bundle lacks the
//   directory's certificates are copied over with the bundle's of the same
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
struct X509NameFree {
  void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};

const char* BundlePath() {
  const char* env = ::secure_getenv(X509_get_default_cert_file_env());
  return env != nullptr ? env : X509_get_default_cert_file();
}

// Takes one DER element off `der`: its tag, and `der` left after it with
// `content` its content. False when the encoding does not hold together.
bool TakeElement(std::string_view& der, unsigned char& tag, std::string_view& content,
                 std::string_view* whole = nullptr) {
  if (der.size() < 2) return false;
  tag = static_cast<unsigned char>(der[0]);
  std::size_t length = static_cast<unsigned char>(der[1]);
  std::size_t header = 2;
  if (length & 0x80) {
    const std::size_t bytes = length & 0x7F;
    if (bytes == 0 || bytes > 4 || der.size() < 2 + bytes) return false;
    length = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      length = length << 8 | static_cast<unsigned char>(der[2 + i]);
    }
    header += bytes;
  }
  if (length > der.size() - header) return false;
  content = der.substr(header, length);
  if (whole != nullptr) *whole = der.substr(0, header + length);
  der.remove_prefix(header + length);
  return true;
}

// The subject name of an encoded certificate, decoded; null when the
// encoding is not that of a certificate.
std::unique_ptr<X509_NAME, X509NameFree> SubjectOf(std::string_view der) {
  constexpr unsigned char kSequence = 0x30;
  unsigned char tag = 0;
  std::string_view cert;
  std::string_view tbs;
  if (!TakeElement(der, tag, cert) || tag != kSequence || !TakeElement(cert, tag, tbs) ||
      tag != kSequence) {
    return nullptr;
  }
  std::string_view field;
  std::string_view subject;
  if (!TakeElement(tbs, tag, field)) return nullptr;
  if (tag == 0xA0 && !TakeElement(tbs, tag, field)) return nullptr;  // version, then serial
  // Signature algorithm, issuer, validity, then the subject.
  for (int skip = 0; skip < 3; ++skip) {
    if (!TakeElement(tbs, tag, field) || tag != kSequence) return nullptr;
  }
  if (!TakeElement(tbs, tag, field, &subject) || tag != kSequence) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(subject.data());
  return std::unique_ptr<X509_NAME, X509NameFree>(
      d2i_X509_NAME(nullptr, &p, static_cast<long>(subject.size())));
}

// The encoding of `cert` as a bundle block holds it: with its trust settings.
std::string EncodingOf(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_AUX(cert, &der);
  std::string out;
  if (length > 0) out.assign(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

// A certificate block of the bundle, read without decoding the certificate.
struct BundleBlock {
  std::string der;  // with the trust settings of a TRUSTED CERTIFICATE block
  std::unique_ptr<X509_NAME, X509NameFree> subject;
};

enum class BundleScan {
  kCertificates,  // plain certificate blocks only (perhaps none, or no file)
  kBroken,        // a block the default reading fails on: the bundle counts for nothing
  kOther,         // blocks only the default reading can judge
};

BundleScan ScanBundle(std::vector<BundleBlock>& blocks) {
  BIO* in = BIO_new_file(BundlePath(), "r");
  if (in == nullptr) return BundleScan::kCertificates;
  BundleScan result = BundleScan::kCertificates;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    if (PEM_read_bio(in, &name, &header, &data, &length) != 1) {
      // The default reading stops the same way: at the end of the text, or
      // on a block it cannot read, which fails the whole bundle.
      if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) {
        result = BundleScan::kBroken;
      }
      break;
    }
    const std::string_view type = name;
    if ((type == "CERTIFICATE" || type == "X509 CERTIFICATE" || type == "TRUSTED CERTIFICATE") &&
        *header == '\0') {
      BundleBlock block;
      block.der.assign(reinterpret_cast<char*>(data), static_cast<std::size_t>(length));
      block.subject = SubjectOf(block.der);
      if (block.subject) {
        blocks.push_back(std::move(block));
      } else {
        result = BundleScan::kOther;
      }
    } else {
      result = BundleScan::kOther;
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (result != BundleScan::kCertificates) break;
  }
  BIO_free(in);
  return result;
}

// A store of its own that asks the hashed directory, as the default's
// second lookup does.
class DirectoryLookup {
 public:
  // Loads the directory's files for `name`; the certificates loaded so far,
  // of every name, are then in store().
  void Load(const X509_NAME* name) {
    if (!store_) {
      store_.reset(X509_STORE_new());
      if (!store_) return;
      lookup_ = X509_STORE_add_lookup(store_.get(), X509_LOOKUP_hash_dir());
      if (lookup_ == nullptr) return;
      ERR_set_mark();
      (void)X509_LOOKUP_add_dir(lookup_, nullptr, X509_FILETYPE_DEFAULT);
      ERR_pop_to_mark();
    }
    if (lookup_ == nullptr) return;
    X509_OBJECT* found = X509_OBJECT_new();
    if (found == nullptr) return;
    ERR_set_mark();
    // What a lookup hands back carries no reference of its own; one is
    // taken so that freeing the object leaves the store's alone.
    if (X509_LOOKUP_by_subject(lookup_, X509_LU_X509, name, found) == 1) {
      (void)X509_OBJECT_up_ref_count(found);
    }
    ERR_pop_to_mark();
    X509_OBJECT_free(found);
  }

  // The certificates loaded so far; `others` tells whether any has another
  // name than `name`.
  std::vector<X509*> Loaded(const X509_NAME* name, bool& others) const {
    std::vector<X509*> certs;
    others = false;
    if (!store_) return certs;
    const STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_.get());
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
      if (cert == nullptr) continue;
      certs.push_back(cert);
      if (X509_NAME_cmp(X509_get_subject_name(cert), name) != 0) others = true;
    }
    return certs;
  }

 private:
  std::unique_ptr<X509_STORE, X509StoreFree> store_;
  X509_LOOKUP* lookup_ = nullptr;  // owned by store_
};

// The bundle as the default store would load it; empty when it would load
// nothing. Errors are left off the queue, as the default clears them.
std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackFree> ReadBundle(OSSL_LIB_CTX* context) {
  std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackFree> infos;
  BIO* in = BIO_new_file(BundlePath(), "r");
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
    if (!scanned_) {
      scanned_ = true;
      ERR_set_mark();
      scan_ = ScanBundle(blocks_);
      ERR_pop_to_mark();
    }
    if (scan_ != BundleScan::kOther && LoadQuickly(store, name)) return Holds(store, name);
    if (!bundle_read_) ReadBundleOnce();
    if (AddFromBundle(store, name)) return true;
    LoadFromDirectory(store, name);
    return Holds(store, name);
  }

 private:
  static bool Holds(X509_STORE* store, const X509_NAME* name) {
    return X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509,
                                           const_cast<X509_NAME*>(name)) != nullptr;
  }

  // The answer without decoding the bundle; false when it takes that.
  bool LoadQuickly(X509_STORE* store, const X509_NAME* name) {
    std::vector<const std::string*> in_bundle;
    if (scan_ == BundleScan::kCertificates) {
      for (const BundleBlock& block : blocks_) {
        if (X509_NAME_cmp(block.subject.get(), name) == 0) in_bundle.push_back(&block.der);
      }
    }
    bool others = false;
    if (in_bundle.empty()) {
      directory_.Load(name);
      const std::vector<X509*> loaded = directory_.Loaded(name, others);
      if (others) return false;  // the bundle's certificates of those names would join them
      for (X509* cert : loaded) (void)X509_STORE_add_cert(store, cert);
      return true;
    }
    // Probed on a directory store of its own: the default would not load
    // these files while the bundle answers for the name.
    probe_.Load(name);
    const std::vector<X509*> loaded = probe_.Loaded(name, others);
    if (others) return false;
    std::set<std::string> from_directory;
    for (X509* cert : loaded) {
      if (X509_NAME_cmp(X509_get_subject_name(cert), name) == 0) {
        from_directory.insert(EncodingOf(cert));
      }
    }
    std::set<std::string> from_bundle;
    for (const std::string* der : in_bundle) from_bundle.insert(*der);
    if (from_directory != from_bundle) return false;
    for (X509* cert : loaded) (void)X509_STORE_add_cert(store, cert);
    return true;
  }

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
        const std::string der = EncodingOf(cert);
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        if (!der.empty()) full.reset(d2i_X509_AUX(nullptr, &p, static_cast<long>(der.size())));
      } else if (X509_up_ref(cert) == 1) {
        full.reset(cert);
      }
      if (full && X509_STORE_add_cert(store, full.get()) == 1) added = true;
    }
    return added;
  }

  void LoadFromDirectory(X509_STORE* store, const X509_NAME* name) {
    directory_.Load(name);
    bool others = false;
    for (X509* cert : directory_.Loaded(name, others)) {
      (void)X509_STORE_add_cert(store, cert);
      (void)AddFromBundle(store, X509_get_subject_name(cert));
    }
  }

  bool scanned_ = false;
  BundleScan scan_ = BundleScan::kOther;
  std::vector<BundleBlock> blocks_;
  bool bundle_read_ = false;
  bool keyless_ = false;  // bundle_ was decoded without keys
  std::unique_ptr<STACK_OF(X509_INFO), X509InfoStackFree> bundle_;
  DirectoryLookup directory_;  // what the default's directory lookup loads
  DirectoryLookup probe_;      // what the directory holds for names the bundle has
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

// The client context: version-flexible, cipher list "DEFAULT", the peer's
// chain verified against the default trust, reading ahead in large pieces.
std::unique_ptr<SSL_CTX, SslCtxFree> NewClientContext() {
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx || SSL_CTX_set_cipher_list(ctx.get(), "DEFAULT") != 1 || !UseDefaultTrust(ctx.get())) {
    return nullptr;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_read_ahead(ctx.get(), 1);
  SSL_CTX_set_default_read_buffer_len(ctx.get(), kSocketReadBuffer);
  return ctx;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char address[16];
  return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// What the peer's certificate must be issued for: the URL's host name, which
// server name indication also carries, or its address.
bool SetUpPeerCheck(SSL* ssl, const std::string& host) {
  if (IsIpLiteral(host)) {
    // Name indication carries names only; an address is checked as such.
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

// The client handshake on `ssl`, whose socket is `fd`, within `timeout`.
// False when it fails, runs out of time or the peer does not verify.
bool RunHandshake(SSL* ssl, int fd, std::chrono::milliseconds timeout) {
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
        WaitForSocket(fd, error == SSL_ERROR_WANT_WRITE, left) != SocketWait::kReady) {
      return false;
    }
  }
  return SSL_get_verify_result(ssl) == X509_V_OK && SSL_get0_peer_certificate(ssl) != nullptr;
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

bool InitTls() { return OPENSSL_init_ssl(0, nullptr) == 1; }

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsStream::~TlsStream() { Close(); }

std::unique_ptr<TlsStream> TlsStream::Handshake(std::unique_ptr<TcpStream> tcp,
                                                const std::string& host,
                                                std::chrono::milliseconds timeout) {
  if (!tcp || host.find('\0') != std::string::npos || !InitTls()) return nullptr;
  const BIO_METHOD* method = SocketMethod();
  if (method == nullptr) return nullptr;
  ERR_clear_error();

  auto impl = std::make_unique<Impl>();
  impl->socket.fd = tcp->fd();
  impl->tcp = std::move(tcp);
  impl->timeout = timeout;
  impl->ctx = NewClientContext();
  if (!impl->ctx) return nullptr;
  impl->ssl.reset(SSL_new(impl->ctx.get()));
  SSL* ssl = impl->ssl.get();
  if (ssl == nullptr || !SetUpPeerCheck(ssl, host)) return nullptr;
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, &impl->socket);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_connect_state(ssl);
  if (!RunHandshake(ssl, impl->socket.fd, timeout)) return nullptr;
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
