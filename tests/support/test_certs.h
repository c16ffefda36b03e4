// Certificates for TLS tests, made fresh at run time (no key is ever kept in
// the repository): a CA and server certificates that verify or fail in the
// ways tests need. Throws std::runtime_error when OpenSSL fails.
#ifndef SUPPORT_TEST_CERTS_H_
#define SUPPORT_TEST_CERTS_H_

#include <string>

namespace testing_support {

// Paths of PEM files. Each certificate file holds the certificate alone;
// each key file its unencrypted private key.
struct TestCertificates {
  std::string ca_cert;  // the CA to trust (e.g. SSL_CERT_FILE)
  // The same CA (name and key) in a copy that expired yesterday.
  std::string expired_ca_cert;
  // Signed by the CA for DNS "localhost" and IP 127.0.0.1, valid now.
  std::string cert;
  std::string key;
  // Self-signed, otherwise like `cert`.
  std::string self_signed_cert;
  std::string self_signed_key;
  // Signed by the CA, valid now, for "wrong-host.invalid" only.
  std::string wrong_host_cert;
  std::string wrong_host_key;
  // Signed by the CA for localhost and 127.0.0.1, expired yesterday.
  std::string expired_cert;
  std::string expired_key;
  // Signed by the CA, valid now, without alternative names: "localhost" is
  // only its subject's common name.
  std::string common_name_cert;
  std::string common_name_key;
  // Signed by the CA, valid now, for DNS "wrong-host.invalid", with the
  // common name "localhost".
  std::string other_name_cert;
  std::string other_name_key;
  // Signed by the CA, valid now, for DNS "*.example.test", and for
  // "w*.example.test", whose wildcard is only part of its label.
  std::string wildcard_cert;
  std::string wildcard_key;
  std::string partial_wildcard_cert;
  std::string partial_wildcard_key;
};

// Writes the CA and the server certificates into the existing directory `dir`.
TestCertificates MakeTestCertificates(const std::string& dir);

// Creates `dir` as a directory the TLS library searches by subject (what
// SSL_CERT_DIR names), holding a copy of the PEM certificate `cert_file`
// under the hash of its subject name as the system's rehash tool lays it
// out, or nothing when `cert_file` is empty; returns `dir`.
std::string HashedCertDirectory(const std::string& dir, const std::string& cert_file);

}  // namespace testing_support

#endif  // SUPPORT_TEST_CERTS_H_
