/*
 * Builds X.509 certificates in memory with OpenSSL and writes them as PEM files, together with the
 * leaves' private keys; the CA's key is not written. MakeTestCertificates issues the CA first,
 * because its name and key sign all leaves but the self-signed one, then walks a table whose rows
 * give a profile, the choice of signer and the result fields to fill. Issue assembles and signs
 * one certificate, and a failed OpenSSL call throws through Check while the smart pointers free
 * what exists so far. HashedCertDirectory works apart from this and files a certificate already on
 * disk under its subject hash.
 */
#include "support/test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace testing_support {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key NewKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

// `cert` must already have its public key, and `issuer` its own key identifier, when the value is
// derived from them ("hash", "keyid:always").
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  const int added = X509_add_ext(cert, ext, -1);
  // X509_add_ext stores a copy, so the original is freed here, before the check that may throw.
  X509_EXTENSION_free(ext);
  Check(added == 1, "add extension");
}

struct Profile {
  const char* common_name;
  const char* alt_names;  // nullptr for the CA, "" for a server certificate without any
  long valid_from_days;   // relative to now
  long valid_to_days;
};

// Issues a certificate for `key`; a null issuer makes it self-signed.
Cert Issue(const Profile& profile, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key) {
  // Shared by all calls in the process, so that two certificates with the same issuer name get
  // different serials.
  static std::atomic<long> serial{1};
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  X509* c = cert.get();
  // The field counts from zero: 2 means version 3, the one that has extensions.
  Check(X509_set_version(c, 2) == 1, "version");
  Check(ASN1_INTEGER_set(X509_get_serialNumber(c), serial++) == 1, "serial");
  // A null base time means now, so -1 and 30 give a window from yesterday to thirty days ahead,
  // and -3 and -1 one that closed a day ago.
  Check(X509_time_adj_ex(X509_getm_notBefore(c), static_cast<int>(profile.valid_from_days), 0,
                         nullptr) != nullptr,
        "not before");
  Check(X509_time_adj_ex(X509_getm_notAfter(c), static_cast<int>(profile.valid_to_days), 0,
                         nullptr) != nullptr,
        "not after");
  X509_NAME* name = X509_get_subject_name(c);
  Check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(profile.common_name), -1,
                                   -1, 0) == 1,
        "subject");
  // Without an issuer the certificate signs itself, so its issuer name is copied from the subject,
  // which has to be set by now.
  X509* signer = issuer != nullptr ? issuer : c;
  Check(X509_set_issuer_name(c, X509_get_subject_name(signer)) == 1, "issuer");
  Check(X509_set_pubkey(c, key) == 1, "public key");
  AddExtension(c, signer, NID_subject_key_identifier, "hash");
  if (profile.alt_names == nullptr) {
    AddExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(c, signer, NID_basic_constraints, "CA:FALSE");
    AddExtension(c, signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(c, signer, NID_ext_key_usage, "serverAuth");
    if (*profile.alt_names != '\0') {
      AddExtension(c, signer, NID_subject_alt_name, profile.alt_names);
    }
  }
  // Needs the key identifier that the CA received from this same function; a self-signed
  // certificate goes without.
  if (issuer != nullptr) AddExtension(c, signer, NID_authority_key_identifier, "keyid:always");
  // Last, because the signature covers everything set above; X509_sign returns the signature's
  // length, or 0 on failure.
  Check(X509_sign(c, issuer_key != nullptr ? issuer_key : key, EVP_sha256()) > 0, "sign");
  return cert;
}

std::unique_ptr<std::FILE, FileClose> OpenForWriting(const std::string& path) {
  std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "w"));
  Check(file != nullptr, "open PEM file");
  return file;
}

void WriteCert(const std::string& path, X509* cert) {
  auto file = OpenForWriting(path);
  Check(PEM_write_X509(file.get(), cert) == 1, "write certificate");
  // fclose flushes the buffer, so a full disk may show only here; release() keeps the deleter from
  // closing the file a second time.
  Check(std::fclose(file.release()) == 0, "close certificate");
}

void WriteKey(const std::string& path, EVP_PKEY* key) {
  auto file = OpenForWriting(path);
  Check(PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "write key");
  Check(std::fclose(file.release()) == 0, "close key");
}

}  // namespace

TestCertificates MakeTestCertificates(const std::string& dir) {
  constexpr const char* kLocal = "DNS:localhost,IP:127.0.0.1";
  TestCertificates out;
  const Key ca_key = NewKey();
  const Cert ca = Issue({"tavrik test CA", nullptr, -1, 30}, ca_key.get(), nullptr, nullptr);
  out.ca_cert = dir + "/ca.pem";
  WriteCert(out.ca_cert, ca.get());
  // Same name and key as `ca`, so the leaves' signatures verify against this copy too and its
  // dates are what makes it fail.
  const Cert expired_ca =
      Issue({"tavrik test CA", nullptr, -30, -1}, ca_key.get(), nullptr, nullptr);
  out.expired_ca_cert = dir + "/expired-ca.pem";
  WriteCert(out.expired_ca_cert, expired_ca.get());

  struct Leaf {
    Profile profile;
    bool self_signed;
    // Points into `out`, so filling a path through it fills the result.
    std::string* cert_path;
    std::string* key_path;
    const char* stem;
  };
  const Leaf leaves[] = {
      {{"localhost", kLocal, -1, 30}, false, &out.cert, &out.key, "server"},
      {{"localhost", kLocal, -1, 30},
       true,
       &out.self_signed_cert,
       &out.self_signed_key,
       "self-signed"},
      {{"wrong-host.invalid", "DNS:wrong-host.invalid", -1, 30},
       false,
       &out.wrong_host_cert,
       &out.wrong_host_key,
       "wrong-host"},
      {{"localhost", kLocal, -3, -1}, false, &out.expired_cert, &out.expired_key, "expired"},
      {{"localhost", "", -1, 30},
       false,
       &out.common_name_cert,
       &out.common_name_key,
       "common-name"},
      {{"localhost", "DNS:wrong-host.invalid", -1, 30},
       false,
       &out.other_name_cert,
       &out.other_name_key,
       "other-name"},
      {{"example.test", "DNS:*.example.test", -1, 30},
       false,
       &out.wildcard_cert,
       &out.wildcard_key,
       "wildcard"},
      {{"example.test", "DNS:w*.example.test", -1, 30},
       false,
       &out.partial_wildcard_cert,
       &out.partial_wildcard_key,
       "partial-wildcard"},
  };
  for (const Leaf& leaf : leaves) {
    const Key key = NewKey();
    const Cert cert = leaf.self_signed ? Issue(leaf.profile, key.get(), nullptr, nullptr)
                                       : Issue(leaf.profile, key.get(), ca.get(), ca_key.get());
    *leaf.cert_path = dir + "/" + leaf.stem + "-cert.pem";
    *leaf.key_path = dir + "/" + leaf.stem + "-key.pem";
    WriteCert(*leaf.cert_path, cert.get());
    WriteKey(*leaf.key_path, key.get());
  }
  return out;
}

std::string HashedCertDirectory(const std::string& dir, const std::string& cert_file) {
  std::filesystem::create_directories(dir);
  if (cert_file.empty()) return dir;
  FILE* in = std::fopen(cert_file.c_str(), "r");
  X509* cert = in != nullptr ? PEM_read_X509(in, nullptr, nullptr, nullptr) : nullptr;
  if (in != nullptr) std::fclose(in);
  if (cert == nullptr) throw std::runtime_error("cannot read " + cert_file);
  char name[16];
  // OpenSSL looks for the subject hash in eight hex digits plus a counter. The counter is fixed at
  // 0, so two certificates with one subject, such as ca.pem and expired-ca.pem, collide in one
  // directory and copy_file throws.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  std::filesystem::copy_file(cert_file, dir + "/" + name);
  return dir;
}

}  // namespace testing_support
