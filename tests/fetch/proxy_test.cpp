#include "fetch/proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "fetch/url.h"
#include "fetch/url_fetch_internal.h"
#include "support/error_checks.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"

namespace fetch {
namespace {

using namespace std::chrono_literals;
using testing_support::ExpectError;
using testing_support::LoopbackServer;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::ReplyEnd;
using testing_support::ScopedEnv;
using testing_support::WriteFile;

constexpr std::chrono::milliseconds kTimeout = 3000ms;
constexpr std::chrono::milliseconds kShortTimeout = 200ms;

// The password every setting in these tests carries: no message may show it.
constexpr const char* kPassword = "s3cr:t@pw";

TEST(ParseProxyUrl, TakesHostPortAndDecodedCredentials) {
  struct Case {
    std::string value;
    std::string host;
    bool bracketed;
    std::string port;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"http://proxy.example", "proxy.example", false, "3128", "", ""},
      {"http://proxy.example:8080", "proxy.example", false, "8080", "", ""},
      {"HTTP://proxy.example:8080/", "proxy.example", false, "8080", "", ""},
      {"http://10.1.2.3:03128", "10.1.2.3", false, "3128", "", ""},
      {"http://my_proxy-1.internal", "my_proxy-1.internal", false, "3128", "", ""},
      {"http://[::1]:3129", "::1", true, "3129", "", ""},
      {"http://[2001:db8::7]", "2001:db8::7", true, "3128", "", ""},
      {"http://[2001:db8::7]/", "2001:db8::7", true, "3128", "", ""},
      {"http://alice:pw@proxy:1", "proxy", false, "1", "alice", "pw"},
      {"http://alice@proxy:65535", "proxy", false, "65535", "alice", ""},
      {"http://alice:@proxy", "proxy", false, "3128", "alice", ""},
      {"http://al%69ce:s3cr%3At%40pw@proxy", "proxy", false, "3128", "alice", kPassword},
      // The last "@" ends the user information; the first ":" the user name.
      {"http://alice:s3cr:t@pw@[::1]", "::1", true, "3128", "alice", kPassword},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ProxyParse parsed = ParseProxyUrl(c.value);
    ASSERT_TRUE(parsed.proxy) << parsed.problem;
    EXPECT_EQ(parsed.proxy->host, c.host);
    EXPECT_EQ(parsed.proxy->bracketed_host, c.bracketed);
    EXPECT_EQ(parsed.proxy->port, c.port);
    EXPECT_EQ(parsed.proxy->user, c.user);
    EXPECT_EQ(parsed.proxy->password, c.password);
  }
}

TEST(ParseProxyUrl, RefusesWhatIsNotAnHttpProxyUrlWithAFixedReason) {
  struct Case {
    std::string value;
    std::string problem;
  };
  const std::string not_http = "it does not begin with http://";
  const std::string no_host = "it names no host";
  const std::string bad_host = "its host is not a name or an address";
  const std::string bad_ipv6 = "its host in brackets is not an IPv6 address";
  const std::string bad_port = "its port is not a number from 1 to 65535";
  const std::string more = "it holds more than a host and a port";
  const std::string no_user = "its user information has no user name";
  const Case cases[] = {
      {"proxy.example:3128", not_http},
      {"https://proxy.example", not_http},
      {"socks5://proxy.example", not_http},
      {" http://proxy.example", not_http},
      {"http://", no_host},
      {"http://:3128", no_host},
      {"http://alice:pw@", no_host},
      {"http://pro xy", bad_host},
      {"http://proxy.example ", bad_host},
      {"http://pro%78y", bad_host},
      {"http://proxy\r\nX: y", bad_host},
      {"http://[::1", bad_ipv6},
      {"http://[]:3128", bad_ipv6},
      {"http://[proxy]:3128", bad_ipv6},
      {"http://[127.0.0.1]", bad_ipv6},
      {"http://[::1]3128", more},
      {"http://proxy:", bad_port},
      {"http://proxy:0", bad_port},
      {"http://proxy:65536", bad_port},
      {"http://proxy:123456", bad_port},
      {"http://proxy:31a8", bad_port},
      {"http://proxy:-1", bad_port},
      {"http://[::1]:", bad_port},
      {"http://proxy/path", more},
      {"http://proxy:3128/x", more},
      {"http://proxy?x", more},
      {"http://proxy//", more},
      {"http://:pw@proxy", no_user},
      {"http://@proxy", no_user},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const ProxyParse parsed = ParseProxyUrl(c.value);
    EXPECT_FALSE(parsed.proxy);
    EXPECT_EQ(parsed.problem, c.problem);
  }
}

TEST(ParseProxyCredentials, TakesOneLineUserColonPasswordAsWritten) {
  struct Case {
    std::string content;
    std::optional<std::pair<std::string, std::string>> credentials;  // nullopt: refused
  };
  const Case cases[] = {
      {"alice:pw", std::pair{"alice", "pw"}},
      {"alice:pw\n", std::pair{"alice", "pw"}},
      {"alice:pw\r\n", std::pair{"alice", "pw"}},
      {"alice:", std::pair{"alice", ""}},
      {"alice:s3cr:t@pw", std::pair{"alice", kPassword}},
      // Nothing is decoded, and any byte but a line end belongs to the password.
      {"alice:%41 b\t\x01", std::pair{"alice", "%41 b\t\x01"}},
      {std::string("al\0ce:p\0w", 9), std::pair{std::string("al\0ce", 5), std::string("p\0w", 3)}},
      {"", std::nullopt},
      {"\n", std::nullopt},
      {"alice", std::nullopt},
      {":pw", std::nullopt},
      {"alice:pw\n\n", std::nullopt},
      {"alice:pw\nbob:pw2", std::nullopt},
      {"alice:p\rw", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Proxy proxy;
    proxy.user = "from-the-url";
    proxy.password = "url-password";
    const std::string_view problem = ParseProxyCredentials(c.content, proxy);
    if (c.credentials) {
      EXPECT_EQ(problem, "");
      EXPECT_EQ(proxy.user, c.credentials->first);
      EXPECT_EQ(proxy.password, c.credentials->second);
    } else {
      EXPECT_EQ(problem, "it does not hold one line user:password");
      EXPECT_EQ(proxy.user, "from-the-url");
    }
  }
}

class ProxyEnvironmentTest : public ::testing::Test {
 protected:
  testing_support::ScratchDir dir_;
  ScopedEnv proxy_{kProxyVariable, nullptr};
  ScopedEnv credentials_{kProxyCredentialsVariable, nullptr};
  // Read by others, never by the program.
  ScopedEnv https_proxy_{"https_proxy", "http://other-proxy:3128"};
  ScopedEnv upper_https_proxy_{"HTTPS_PROXY", "http://other-proxy:3128"};
  ScopedEnv http_proxy_{"http_proxy", "http://other-proxy:3128"};
};

TEST_F(ProxyEnvironmentTest, NoProxyUnlessTheSettingIsSetAndNotEmpty) {
  // The credentials file is not even looked at without a proxy.
  const ScopedEnv missing_file(kProxyCredentialsVariable, (dir_ / "missing").c_str());
  EXPECT_FALSE(ProxyFromEnvironment());
  const ScopedEnv empty(kProxyVariable, "");
  EXPECT_FALSE(ProxyFromEnvironment());
}

TEST_F(ProxyEnvironmentTest, TheCredentialsFileTakesThePlaceOfTheUrlsCredentials) {
  WriteFile(dir_ / "credentials", std::string("bob:") + kPassword + "\n");
  const ScopedEnv proxy(kProxyVariable, "http://alice:other@[::1]:8080");
  const ScopedEnv file(kProxyCredentialsVariable, (dir_ / "credentials").c_str());
  const std::optional<Proxy> found = ProxyFromEnvironment();
  ASSERT_TRUE(found);
  EXPECT_EQ(found->host, "::1");
  EXPECT_EQ(found->port, "8080");
  EXPECT_EQ(found->user, "bob");
  EXPECT_EQ(found->password, kPassword);

  // An empty name is no file; the URL's credentials stay.
  const ScopedEnv no_file(kProxyCredentialsVariable, "");
  EXPECT_EQ(ProxyFromEnvironment()->user, "alice");
}

TEST_F(ProxyEnvironmentTest, ARefusedSettingOrCredentialsFileRaisesWithoutShowingThePassword) {
  WriteFile(dir_ / "two-lines", std::string("alice:") + kPassword + "\nbob:x\n");
  WriteFile(dir_ / "long", std::string(64 * 1024 + 1, 'a') + ":" + kPassword);
  WriteFile(dir_ / "unreadable", "alice:pw");
  ASSERT_EQ(::chmod((dir_ / "unreadable").c_str(), 0), 0);
  struct Case {
    std::string proxy;
    std::string file;  // empty: none named
    std::string message;
  };
  const std::string good = std::string("http://alice:") + kPassword + "@proxy";
  const Case cases[] = {
      {std::string("https://alice:") + kPassword + "@proxy", "",
       "The proxy setting TAVRIK_UPDATE_PROXY is refused: it does not begin with http://"},
      {std::string("http://alice:") + kPassword + "@proxy:99999", "",
       "The proxy setting TAVRIK_UPDATE_PROXY is refused: its port is not a number from 1 to "
       "65535"},
      {good, dir_ / "missing",
       "Unable to read the proxy credentials file \"" + dir_ / "missing" +
           "\": No such file or directory"},
      {good, dir_.path(),
       "Unable to read the proxy credentials file \"" + dir_.path() + "\": Is a directory"},
      {good, dir_ / "two-lines",
       "The proxy credentials file \"" + dir_ / "two-lines" +
           "\" is refused: it does not hold one line user:password"},
      {good, dir_ / "long",
       "The proxy credentials file \"" + dir_ / "long" +
           "\" is refused: it does not hold one line user:password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const ScopedEnv proxy(kProxyVariable, c.proxy.c_str());
    const ScopedEnv file(kProxyCredentialsVariable, c.file.c_str());
    ExpectError([] { ProxyFromEnvironment(); }, "Exception", c.message);
  }
  if (::geteuid() != 0) {
    const ScopedEnv proxy(kProxyVariable, good.c_str());
    const ScopedEnv file(kProxyCredentialsVariable, (dir_ / "unreadable").c_str());
    ExpectError([] { ProxyFromEnvironment(); }, "Exception",
                "Unable to read the proxy credentials file \"" + dir_ / "unreadable" +
                    "\": Permission denied");
  }
}

Proxy ProxyWith(const std::string& user, const std::string& password) {
  Proxy proxy;
  proxy.host = "proxy";
  proxy.port = "3128";
  proxy.user = user;
  proxy.password = password;
  return proxy;
}

TEST(BuildConnectRequest, NamesTheTargetWithItsPortInTheRequestLineAndTheHostLine) {
  struct Case {
    std::string url;
    std::string user;
    std::string password;
    std::string expected;
  };
  const Case cases[] = {
      {"https://update.example/products/x", "", "",
       "CONNECT update.example:443 HTTP/1.1\r\nHost: update.example:443\r\n\r\n"},
      {"https://update.example:8443/x", "", "",
       "CONNECT update.example:8443 HTTP/1.1\r\nHost: update.example:8443\r\n\r\n"},
      {"HTTPS://127.0.0.1:443/x", "", "",
       "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n"},
      {"https://[::1]/x", "", "", "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\n\r\n"},
      {"https://[2001:db8::7]:8443/x", "", "",
       "CONNECT [2001:db8::7]:8443 HTTP/1.1\r\nHost: [2001:db8::7]:8443\r\n\r\n"},
      {"https://update.example/x", "Aladdin", "open sesame",
       "CONNECT update.example:443 HTTP/1.1\r\nHost: update.example:443\r\n"
       "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n"},
      {"https://[::1]:8443/x", "alice", "",
       "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
       "Proxy-Authorization: Basic YWxpY2U6\r\n\r\n"},
      // The URL's own user information is for the server, not the proxy.
      {"https://u:p@update.example/x", "", "",
       "CONNECT update.example:443 HTTP/1.1\r\nHost: update.example:443\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(BuildConnectRequest(SplitUrl(c.url), ProxyWith(c.user, c.password)), c.expected);
  }
}

TEST(BuildProxiedRequest, PutsTheRequestTargetInAbsoluteFormAndKeepsTheRest) {
  const std::string rest =
      "Keep-Alive: 300\r\nConnection: keep-alive\r\n"
      "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n\r\n";
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"http://update.example/a/b.ini?x=1",
       "GET http://update.example/a/b.ini?x=1 HTTP/1.0\r\nHost: update.example\r\n" + rest},
      {"http://update.example",
       "GET http://update.example/ HTTP/1.0\r\nHost: update.example\r\n" + rest},
      {"HTTP://update.example:80/x",
       "GET http://update.example/x HTTP/1.0\r\nHost: update.example\r\n" + rest},
      {"http://update.example:8080/x",
       "GET http://update.example:8080/x HTTP/1.0\r\nHost: update.example:8080\r\n" + rest},
      {"http://[::1]:8080/x", "GET http://[::1]:8080/x HTTP/1.0\r\nHost: [::1]:8080\r\n" + rest},
      {"http://Aladdin:open%20sesame@update.example/x",
       "GET http://update.example/x HTTP/1.0\r\nHost: update.example\r\n"
       "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n" +
           rest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(BuildProxiedRequest(SplitUrl(c.url)), c.expected);
  }
}

// A plain loopback server standing in for the proxy: it records what the
// fetch sends it and answers as the test says.
class ProxiedFetchTest : public ::testing::Test {
 protected:
  ProxiedFetchTest()
      : proxy_server_([this](const std::string&) {
          const std::lock_guard<std::mutex> lock(mutex_);
          return reply_;
        }) {}

  void SetReply(Reply reply) {
    const std::lock_guard<std::mutex> lock(mutex_);
    reply_ = std::move(reply);
  }
  std::string ProxyUrl(const std::string& user_info = "") const {
    return "http://" + user_info + "127.0.0.1:" + std::to_string(proxy_server_.port());
  }
  bool Fetch(const std::string& url, std::chrono::milliseconds timeout = kTimeout) {
    return FetchToFileWithTimeout(url, path_, timeout);
  }

  testing_support::ScratchDir dir_;
  const std::string path_ = dir_ / "out";
  std::mutex mutex_;
  Reply reply_ = Reply::Bytes(
      "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"p\"\r\n"
      "Content-Length: 0\r\n\r\n");
  LoopbackServer proxy_server_;
  ScopedEnv credentials_{kProxyCredentialsVariable, nullptr};
};

TEST_F(ProxiedFetchTest, AnHttpsUrlAsksTheProxyForATunnelWithTheseBytes) {
  WriteFile(dir_ / "credentials", std::string("bob:") + kPassword);
  struct Case {
    std::string url;
    std::string user_info;    // in the proxy's URL
    std::string credentials;  // the file, when not empty
    std::string expected;
  };
  const Case cases[] = {
      {"https://update.example/products/x", "", "",
       "CONNECT update.example:443 HTTP/1.1\r\nHost: update.example:443\r\n\r\n"},
      {"https://[::1]:8443/x", "alice:s3cr%3At%40pw@", "",
       "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\n"
       "Proxy-Authorization: Basic YWxpY2U6czNjcjp0QHB3\r\n\r\n"},
      {"https://[2001:db8::7]/x", "alice:other@", dir_ / "credentials",
       "CONNECT [2001:db8::7]:443 HTTP/1.1\r\nHost: [2001:db8::7]:443\r\n"
       "Proxy-Authorization: Basic Ym9iOnMzY3I6dEBwdw==\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const ScopedEnv proxy(kProxyVariable, ProxyUrl(c.user_info).c_str());
    const ScopedEnv file(kProxyCredentialsVariable, c.credentials.c_str());
    const std::size_t before = proxy_server_.Requests().size();
    EXPECT_FALSE(Fetch(c.url));
    const std::vector<std::string> requests = proxy_server_.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back(), c.expected);
  }
  EXPECT_FALSE(testing_support::Exists(path_));
}

TEST_F(ProxiedFetchTest, ATunnelThatIsNotOpenedCleanlyEndsTheFetchAsNotCompleted) {
  WriteFile(path_, "previous");
  const ScopedEnv proxy(kProxyVariable, ProxyUrl().c_str());
  struct Case {
    std::string name;
    Reply reply;
  };
  const Case cases[] = {
      {"407", Reply::Bytes("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")},
      {"403 with a page", Reply::Bytes("HTTP/1.1 403 Forbidden\r\nContent-Length: 3\r\n\r\nno!")},
      {"502", Reply::Bytes("HTTP/1.1 502 Bad Gateway\r\n\r\n", ReplyEnd::kStall)},
      {"no status line", Reply::Bytes("hello\r\n\r\n")},
      {"cut head", Reply::Bytes("HTTP/1.1 200 Connection established\r\n")},
      {"closed at once", Reply::Bytes("")},
      {"reset", Reply::Bytes("", ReplyEnd::kReset)},
      // Bytes a server never sends before the client's hello.
      {"200 and bytes", Reply::Bytes("HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 200 OK\r\n\r\nbody")},
      // Open, but no TLS server behind it.
      {"200 then closed", Reply::Bytes("HTTP/1.1 200 Connection established\r\n\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetReply(c.reply);
    EXPECT_FALSE(Fetch("https://update.example/x"));
    EXPECT_EQ(ReadFile(path_), "previous");
  }
}

TEST_F(ProxiedFetchTest, TheTimeLimitBoundsTheWaitForTheProxysReply) {
  const ScopedEnv proxy(kProxyVariable, ProxyUrl().c_str());
  // Stalls far longer than the limit: the fetch ends by the limit, not by
  // the stand-in giving up.
  for (const std::string& head : {std::string(), std::string("HTTP/1.1 200 OK\r\n"),
                                  std::string("HTTP/1.1 200 OK\r\n\r\n")}) {
    SCOPED_TRACE(head);
    Reply reply = Reply::Bytes(head, ReplyEnd::kStall);
    reply.stall = 60s;
    SetReply(reply);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(Fetch("https://update.example/x", kShortTimeout));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  }
}

TEST_F(ProxiedFetchTest, AnHttpUrlIsRequestedFromTheProxyInAbsoluteForm) {
  const ScopedEnv proxy(kProxyVariable, (ProxyUrl("alice:pw@") + "/").c_str());
  SetReply(Reply::Bytes("HTTP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nbody"));
  ASSERT_TRUE(Fetch("http://u:p@update.example:8080/a/b.ini"));
  EXPECT_EQ(ReadFile(path_), "body");
  // The URL's own Authorization goes with it, as it does on a direct fetch;
  // a proxy that wants credentials for itself says so with a 407.
  EXPECT_EQ(proxy_server_.Requests(),
            std::vector<std::string>{
                "GET http://update.example:8080/a/b.ini HTTP/1.0\r\nHost: update.example:8080\r\n"
                "Authorization: Basic dTpw\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
                "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n\r\n"});
}

TEST_F(ProxiedFetchTest, AProxyThatCannotBeReachedEndsTheFetchAsNotCompleted) {
  proxy_server_.Finish();
  for (const std::string& url :
       {std::string("https://update.example/x"), std::string("http://update.example/x")}) {
    SCOPED_TRACE(url);
    const ScopedEnv proxy(kProxyVariable, "http://127.0.0.1:1");
    EXPECT_FALSE(Fetch(url));
    const ScopedEnv unresolvable(kProxyVariable, "http://proxy.invalid");
    EXPECT_FALSE(Fetch(url));
  }
  EXPECT_FALSE(testing_support::Exists(path_));
}

TEST_F(ProxiedFetchTest, ARefusedSettingRaisesBeforeAnythingIsSent) {
  const ScopedEnv proxy(kProxyVariable, (ProxyUrl() + "/path").c_str());
  ExpectError([this] { Fetch("https://update.example/x"); }, "Exception",
              "The proxy setting TAVRIK_UPDATE_PROXY is refused: it holds more than a host and a "
              "port");
  EXPECT_EQ(proxy_server_.Connections(), 0);
}

}  // namespace
}  // namespace fetch
