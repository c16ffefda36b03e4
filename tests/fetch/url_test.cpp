#include "fetch/url.h"

#include <gtest/gtest.h>

#include <string>

namespace fetch {
namespace {

std::string Request(const std::string& line1, const std::string& host,
                    const std::string& authorization = "") {
  return line1 + "\r\nHost: " + host + "\r\n" +
         (authorization.empty() ? "" : "Authorization: Basic " + authorization + "\r\n") +
         "Keep-Alive: 300\r\nConnection: keep-alive\r\n"
         "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n\r\n";
}

TEST(BuildRequest, SendsExactlyTheFixedLinesForEachUrl) {
  struct Case {
    std::string url;
    std::string expected;
  };
  const Case cases[] = {
      {"https://update.example/products/commonupdater2/avvdat.ini",
       Request("GET /products/commonupdater2/avvdat.ini HTTP/1.0", "update.example")},
      {"http://example.com/a/b.ini", Request("GET /a/b.ini HTTP/1.0", "example.com")},
      {"https://example.com:8443/x", Request("GET /x HTTP/1.0", "example.com:8443")},
      {"https://example.com:443/x", Request("GET /x HTTP/1.0", "example.com")},
      {"http://example.com:80/x", Request("GET /x HTTP/1.0", "example.com")},
      {"http://example.com:8080", Request("GET / HTTP/1.0", "example.com:8080")},
      {"http://example.com", Request("GET / HTTP/1.0", "example.com")},
      // The port is compared with the scheme's own default, as text.
      {"HTTPS://example.com:443/", Request("GET / HTTP/1.0", "example.com")},
      {"http://example.com:443/", Request("GET / HTTP/1.0", "example.com:443")},
      {"https://example.com:80/", Request("GET / HTTP/1.0", "example.com:80")},
      {"http://example.com:080/", Request("GET / HTTP/1.0", "example.com:080")},
      {"http://Aladdin:open%20sesame@example.com/",
       Request("GET / HTTP/1.0", "example.com", "QWxhZGRpbjpvcGVuIHNlc2FtZQ==")},
      {"http://user@example.com/", Request("GET / HTTP/1.0", "example.com", "dXNlcjo=")},
      {"http://us%3Aer:p%40ss@example.com/x",
       Request("GET /x HTTP/1.0", "example.com", "dXM6ZXI6cEBzcw==")},
      // An "@" after the first "/" belongs to the path.
      {"http://example.com/p@th", Request("GET /p@th HTTP/1.0", "example.com")},
      {"http://example.com/q?a=1&b=%20c#frag",
       Request("GET /q?a=1&b=%20c#frag HTTP/1.0", "example.com")},
      {"http://[::1]:8080/x", Request("GET /x HTTP/1.0", "[::1]:8080")},
      {"https://[2001:db8::7]/x", Request("GET /x HTTP/1.0", "[2001:db8::7]")},
      {"example.com/no-scheme", Request("GET /no-scheme HTTP/1.0", "example.com")},
      {"http:///x", Request("GET /x HTTP/1.0", "localhost")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(BuildRequest(SplitUrl(c.url)), c.expected);
  }
}

TEST(SplitUrl, FindsHostPortAndCredentials) {
  struct Case {
    std::string url;
    bool tls;
    std::string user, password, host, port, uri;
  };
  const Case cases[] = {
      {"https://example.com/x", true, "", "", "example.com", "443", "/x"},
      {"HtTpS://example.com", true, "", "", "example.com", "443", "/"},
      {"http://example.com:8080/x", false, "", "", "example.com", "8080", "/x"},
      {"http://a%41:b%zz@h:1/", false, "aA", "b%zz", "h", "1", "/"},
      {"http://[fe80::1]:81/i", false, "", "", "fe80::1", "81", "/i"},
      {"http://[::1]/i", false, "", "", "::1", "80", "/i"},
      {"http://127.0.0.1:47443/p/q", false, "", "", "127.0.0.1", "47443", "/p/q"},
      {"http://:9/", false, "", "", "localhost", "9", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const UrlParts parts = SplitUrl(c.url);
    EXPECT_EQ(parts.tls, c.tls);
    EXPECT_EQ(parts.user, c.user);
    EXPECT_EQ(parts.password, c.password);
    EXPECT_EQ(parts.host, c.host);
    EXPECT_EQ(parts.port, c.port);
    EXPECT_EQ(parts.request_uri, c.uri);
  }
}

TEST(Base64Encode, PadsEveryRemainder) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("f"), "Zg==");
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
  EXPECT_EQ(Base64Encode("foo"), "Zm9v");
  EXPECT_EQ(Base64Encode(std::string("\xff\x00\xfe", 3)), "/wD+");
}

}  // namespace
}  // namespace fetch
