#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "fetch/trusted_ca_test.h"
#include "fetch/url_fetch.h"
#include "fetch/url_fetch_internal.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "support/scratch_dir.h"
#include "support/test_certs.h"

namespace fetch {
namespace {

using namespace std::chrono_literals;
using testing_support::LoopbackServer;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::ReplyEnd;
using testing_support::ServerTls;

constexpr std::chrono::milliseconds kTimeout = 3000ms;

// One CA for the whole suite (fetch/trusted_ca_test.h).
class TlsFetchTest : public TrustedCaTest {
 protected:
  static std::unique_ptr<LoopbackServer> Serve(const std::string& cert, const std::string& key,
                                               const Reply& reply) {
    return std::make_unique<LoopbackServer>([reply](const std::string&) { return reply; },
                                            ServerTls{cert, key});
  }
  static std::unique_ptr<LoopbackServer> Serve(const Reply& reply) {
    return Serve(certs_->cert, certs_->key, reply);
  }

  testing_support::ScratchDir dir_;
};

TEST_F(TlsFetchTest, FetchesFromAServerWithATrustedCertificate) {
  const auto server = Serve(Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret"));
  const std::string port = std::to_string(server->port());
  for (const std::string host : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    const std::string url = "https://" + host + ":" + port + "/products/commonupdater2/avvdat.ini";
    ASSERT_TRUE(FetchToFileWithTimeout(url, dir_ / "out", kTimeout));
    EXPECT_EQ(ReadFile(dir_ / "out"), "secret");
    EXPECT_EQ(server->Requests().back(),
              "GET /products/commonupdater2/avvdat.ini HTTP/1.0\r\nHost: " + host + ":" + port +
                  "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
                  "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n\r\n");
  }
}

TEST_F(TlsFetchTest, RefusesCertificatesThatDoNotVerify) {
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
  };
  const Case cases[] = {
      {"self-signed", certs_->self_signed_cert, certs_->self_signed_key},
      {"wrong host", certs_->wrong_host_cert, certs_->wrong_host_key},
      {"expired", certs_->expired_cert, certs_->expired_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server =
        Serve(c.cert, c.key, Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno"));
    testing_support::WriteFile(dir_ / "kept", "earlier");
    EXPECT_FALSE(FetchToFileWithTimeout(server->BaseUrl() + "/x", dir_ / "kept", kTimeout));
    EXPECT_EQ(ReadFile(dir_ / "kept"), "earlier");
    EXPECT_EQ(server->Connections(), 1);
    server->Stop();
    EXPECT_TRUE(server->Requests().empty());
  }
}

// The exit status of a child that fetched as a host the name service here
// does not know, and of one that could not try.
constexpr int kFetched = 0;
constexpr int kRefused = 1;
constexpr int kNoPrivateHosts = 77;

// Fetches from a server with `cert` and `key` by the name `host`, in a child
// process with a mount namespace of its own, where /etc/hosts (a copy in
// `dir`) names the loopback address for it; the child serves too, so that it
// starts no thread before its namespace. Returns the child's exit status.
int FetchAsHostInPrivateHosts(const std::string& host, const std::string& cert,
                              const std::string& key, const testing_support::ScratchDir& dir) {
  const std::string hosts = dir / "hosts";
  testing_support::WriteFile(hosts, "127.0.0.1 " + host + "\n");
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      ::_exit(kNoPrivateHosts);
    }
    int status = -1;
    try {
      LoopbackServer server(
          [](const std::string&) {
            return Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
          },
          ServerTls{cert, key});
      const std::string url = "https://" + host + ":" + std::to_string(server.port()) + "/x";
      status = FetchToFileWithTimeout(url, dir / "out", kTimeout) ? kFetched : kRefused;
    } catch (const std::exception&) {
      status = 2;
    }
    ::_exit(status);
  }
  int wait_status = 0;
  if (::waitpid(pid, &wait_status, 0) != pid || !WIFEXITED(wait_status)) return -1;
  return WEXITSTATUS(wait_status);
}

// The library checks the host name; these are the rules it is set up for.
// The subject's common name counts only in a certificate without DNS names;
// a wildcard stands for a whole label, never for part of one.
TEST_F(TlsFetchTest, MatchesTheHostNameAsTheCertificateNamesIt) {
  struct Case {
    std::string name;
    std::string cert;
    std::string key;
    bool trusted;
    std::string host = "localhost";
  };
  const Case cases[] = {
      {"a DNS name", certs_->cert, certs_->key, true},
      {"the common name, no alternative names", certs_->common_name_cert, certs_->common_name_key,
       true},
      {"the common name beside another DNS name", certs_->other_name_cert, certs_->other_name_key,
       false},
      // Last: a host that only a mount namespace of its own can name.
      {"a wildcard for the whole label", certs_->wildcard_cert, certs_->wildcard_key, true,
       "www.example.test"},
      {"a wildcard for part of the label", certs_->partial_wildcard_cert,
       certs_->partial_wildcard_key, false, "www.example.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.host != "localhost") {
      const int status = FetchAsHostInPrivateHosts(c.host, c.cert, c.key, dir_);
      if (status == kNoPrivateHosts) GTEST_SKIP() << "needs root for a mount namespace";
      EXPECT_EQ(status, c.trusted ? kFetched : kRefused);
      continue;
    }
    const auto server =
        Serve(c.cert, c.key, Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    const std::string url = "https://localhost:" + std::to_string(server->port()) + "/x";
    EXPECT_EQ(FetchToFileWithTimeout(url, dir_ / "out", kTimeout), c.trusted);
  }
}

// The trust store is read at the first connection and kept for the run: a
// second fetch trusts what the first did even with the bundle gone, while
// another bundle named in the environment is read afresh.
TEST_F(TlsFetchTest, ReadsTheTrustStoreOncePerRunForTheNamesInTheEnvironment) {
  const auto server = Serve(Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  const std::string bundle = dir_ / "bundle";
  testing_support::WriteFile(bundle, ReadFile(certs_->ca_cert));
  ASSERT_EQ(::setenv("SSL_CERT_FILE", bundle.c_str(), 1), 0);
  EXPECT_TRUE(FetchToFileWithTimeout(server->BaseUrl() + "/index", dir_ / "index", kTimeout));
  std::filesystem::remove(bundle);
  EXPECT_TRUE(FetchToFileWithTimeout(server->BaseUrl() + "/archive", dir_ / "archive", kTimeout));
  const std::string untrusting = dir_ / "untrusting";
  testing_support::WriteFile(untrusting, ReadFile(certs_->self_signed_cert));
  ASSERT_EQ(::setenv("SSL_CERT_FILE", untrusting.c_str(), 1), 0);
  EXPECT_FALSE(FetchToFileWithTimeout(server->BaseUrl() + "/x", dir_ / "x", kTimeout));
  ASSERT_EQ(::setenv("SSL_CERT_FILE", certs_->ca_cert.c_str(), 1), 0);
  EXPECT_TRUE(FetchToFileWithTimeout(server->BaseUrl() + "/y", dir_ / "y", kTimeout));
}

TEST_F(TlsFetchTest, TrustsTheCaFromTheBundleFileTheHashedDirectoryOrBoth) {
  const std::string other = certs_->self_signed_cert;  // some unrelated trusted certificate
  testing_support::WriteFile(dir_ / "bundle", ReadFile(other) + ReadFile(certs_->ca_cert));
  struct Case {
    std::string name;
    std::string file;
    std::string dir_cert;  // the certificate in the hashed directory, if any
    bool trusted;
  };
  const Case cases[] = {
      {"file only", certs_->ca_cert, "", true},
      {"directory only", dir_ / "missing", certs_->ca_cert, true},
      {"directory misses, bundle has it", dir_ / "bundle", other, true},
      {"neither", dir_ / "missing", other, false},
  };
  const auto server = Serve(Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hashed = testing_support::HashedCertDirectory(
        dir_ / ("certs" + std::to_string(++round)), c.dir_cert);
    ASSERT_EQ(::setenv("SSL_CERT_FILE", c.file.c_str(), 1), 0);
    ASSERT_EQ(::setenv("SSL_CERT_DIR", hashed.c_str(), 1), 0);
    EXPECT_EQ(FetchToFileWithTimeout(server->BaseUrl() + "/x", dir_ / "out", kTimeout), c.trusted);
  }
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_EQ(::setenv("SSL_CERT_FILE", certs_->ca_cert.c_str(), 1), 0);
}

// What OpenSSL's default store decides for the server's certificate with
// the trust the environment names: the reference the fetch must agree with.
bool DefaultStoreTrusts(const std::string& cert_file) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  std::FILE* file = std::fopen(cert_file.c_str(), "r");
  if (file == nullptr || !store || !ctx) return false;
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  const bool trusted = cert != nullptr && X509_STORE_set_default_paths(store.get()) == 1 &&
                       X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) == 1 &&
                       X509_verify_cert(ctx.get()) == 1;
  X509_free(cert);
  return trusted;
}

// The default store takes the bundle first and asks the directory only for
// names the bundle lacks; a bundle with a broken block counts for nothing.
// A directory holding an expired copy of the CA under its name hid the
// bundle's valid one.
TEST_F(TlsFetchTest, TrustsWhatTheDefaultStoreTrusts) {
  const std::string ca = ReadFile(certs_->ca_cert);
  const std::string expired = ReadFile(certs_->expired_ca_cert);
  const std::string other = ReadFile(certs_->self_signed_cert);
  const std::string bad_base64 =
      "-----BEGIN CERTIFICATE-----\n*not base64*\n-----END CERTIFICATE-----\n";
  const std::string bad_der = "-----BEGIN CERTIFICATE-----\nMAMCAQA=\n-----END CERTIFICATE-----\n";
  const std::string key = ReadFile(certs_->key);
  struct Case {
    std::string name;
    std::string bundle;  // "" for no bundle file
    std::string dir_cert;
    bool trusted;
  };
  const Case cases[] = {
      {"bundle only", ca, "", true},
      {"directory only", "", ca, true},
      {"directory misses, bundle has it", other + ca, other, true},
      {"neither", "", other, false},
      {"expired copy in the directory, valid one in the bundle", ca, expired, true},
      {"valid one in the directory, expired copy in the bundle", expired, ca, false},
      {"expired and valid copy in the bundle", expired + ca, "", true},
      {"bundle with a block that is not base64", bad_base64 + ca, "", false},
      {"bundle with a block that is not base64, directory has it", ca + bad_base64, ca, true},
      {"bundle with a block that is no certificate", ca + bad_der, "", false},
      {"bundle with a broken block, expired copy in the directory", bad_der + ca, expired, false},
      {"bundle with a private key too", key + ca, "", true},
      {"the same CA in the bundle and the directory", other + ca, ca, true},
      {"the same expired CA in both", expired, expired, false},
      {"a directory file with a certificate of another name too", other, ca + other, true},
  };
  const auto server = Serve(Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(++round);
    const std::string bundle = dir_ / ("bundle" + tag);
    if (!c.bundle.empty()) testing_support::WriteFile(bundle, c.bundle);
    std::string dir_cert;
    if (!c.dir_cert.empty()) {
      dir_cert = dir_ / ("dir-cert" + tag);
      testing_support::WriteFile(dir_cert, c.dir_cert);
    }
    const std::string hashed =
        testing_support::HashedCertDirectory(dir_ / ("certs" + tag), dir_cert);
    ASSERT_EQ(::setenv("SSL_CERT_FILE", bundle.c_str(), 1), 0);
    ASSERT_EQ(::setenv("SSL_CERT_DIR", hashed.c_str(), 1), 0);
    ASSERT_EQ(DefaultStoreTrusts(certs_->cert), c.trusted) << "the case's expectation is wrong";
    EXPECT_EQ(FetchToFileWithTimeout(server->BaseUrl() + "/x", dir_ / "out", kTimeout), c.trusted);
  }
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_EQ(::setenv("SSL_CERT_FILE", certs_->ca_cert.c_str(), 1), 0);
}

TEST_F(TlsFetchTest, RefusesAServerThatDoesNotSpeakTls) {
  LoopbackServer plain([](const std::string&) { return Reply::Bytes("HTTP/1.0 200 OK\r\n\r\nx"); });
  const std::string url = "https://localhost:" + std::to_string(plain.port()) + "/";
  EXPECT_FALSE(FetchToFileWithTimeout(url, dir_ / "out", 300ms));
  EXPECT_FALSE(testing_support::Exists(dir_ / "out"));
}

TEST_F(TlsFetchTest, ReadsEachFramingOverTls) {
  struct Case {
    std::string name;
    Reply reply;
    bool completed;
    std::string body;
  };
  const Case cases[] = {
      {"chunked",
       Reply::Bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
       true, "abc"},
      {"until close-notify", Reply::Bytes("HTTP/1.0 200 OK\r\n\r\nuntil the end"), true,
       "until the end"},
      {"until reset", Reply::Bytes("HTTP/1.0 200 OK\r\n\r\nuntil reset", ReplyEnd::kReset), true,
       "until reset"},
      {"length, then reset",
       Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\nabc", ReplyEnd::kReset), true,
       "abc"},
      {"length cut", Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 30\r\n\r\nabc"), false, ""},
      {"stall", Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 30\r\n\r\nabc", ReplyEnd::kStall),
       false, ""},
      // Each pause well under the limit, all of them well over it: the wait
      // starts again with every piece.
      {"pieces under the limit apart",
       Reply{{{"HTTP/1.0 200 OK\r\n", 75ms},
              {"Content-Length: 4\r\n", 75ms},
              {"\r\n", 75ms},
              {"ab", 75ms},
              {"c", 75ms},
              {"d", 75ms},
              {"", 75ms}},
             ReplyEnd::kStall},
       true, "abcd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = Serve(c.reply);
    const std::string path = dir_ / c.name;
    EXPECT_EQ(FetchToFileWithTimeout(server->BaseUrl() + "/", path, 300ms), c.completed);
    if (c.completed) {
      EXPECT_EQ(ReadFile(path), c.body);
    } else {
      EXPECT_FALSE(testing_support::Exists(path));
    }
  }
}

TEST_F(TlsFetchTest, SendsCloseNotifyBeforeClosing) {
  struct Case {
    std::string name;
    Reply reply;
    bool completed;
  };
  const Case cases[] = {
      {"length", Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"), true},
      {"until the server's close-notify", Reply::Bytes("HTTP/1.0 200 OK\r\n\r\nall"), true},
      {"cut short", Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\nab"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto server = Serve(c.reply);
    EXPECT_EQ(FetchToFileWithTimeout(server->BaseUrl() + "/", dir_ / "out", kTimeout), c.completed);
    server->Finish();
    const auto clients = server->TlsClients();
    ASSERT_EQ(clients.size(), 1u);
    EXPECT_TRUE(clients[0].close_notify);
  }
}

TEST_F(TlsFetchTest, NamesTheUrlHostInTheServerNameIndication) {
  const auto server = Serve(Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok"));
  const std::string port = std::to_string(server->port());
  // The name as the URL writes it; an address is no name and is not sent.
  const std::string hosts[] = {"localhost", "LocalHost", "127.0.0.1"};
  const std::string expected[] = {"localhost", "LocalHost", ""};
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(
        FetchToFileWithTimeout("https://" + host + ":" + port + "/", dir_ / "out", kTimeout));
  }
  server->Finish();
  const auto clients = server->TlsClients();
  ASSERT_EQ(clients.size(), std::size(hosts));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(clients[i].server_name, expected[i]) << hosts[i];
  }
}

TEST_F(TlsFetchTest, StoresALargeBodyWhole) {
  std::string body(12 * 1024 * 1024 + 5, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 + (i >> 13));
  const auto server = Serve(Reply::Bytes(
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
  ASSERT_TRUE(FetchToFileWithTimeout(server->BaseUrl() + "/big", dir_ / "big", kTimeout));
  EXPECT_TRUE(ReadFile(dir_ / "big") == body);
}

}  // namespace
}  // namespace fetch
