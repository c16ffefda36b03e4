// A test suite whose fetches trust one CA made for it: the certificates are
// made once for the suite and trusted through SSL_CERT_FILE, as any program
// using the library's default trust store would trust them. The variable is
// set before any client context exists and before any server thread runs.
#ifndef FETCH_TRUSTED_CA_TEST_H_
#define FETCH_TRUSTED_CA_TEST_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include "fetch/url_fetch.h"
#include "support/scratch_dir.h"
#include "support/test_certs.h"

class TrustedCaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_dir_ = new testing_support::ScratchDir();
    certs_ = new testing_support::TestCertificates(
        testing_support::MakeTestCertificates(certs_dir_->path()));
    ASSERT_EQ(::setenv("SSL_CERT_FILE", certs_->ca_cert.c_str(), 1), 0);
    fetch::InitTls();
  }
  static void TearDownTestSuite() {
    ::unsetenv("SSL_CERT_FILE");
    delete certs_;
    delete certs_dir_;
  }

  static inline testing_support::ScratchDir* certs_dir_ = nullptr;
  static inline testing_support::TestCertificates* certs_ = nullptr;
};

#endif  // FETCH_TRUSTED_CA_TEST_H_
