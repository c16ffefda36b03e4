// Splitting an absolute http/https URL into what the connection and the
// request need, and building the exact request bytes. Pure functions: no I/O,
// nothing escaped or normalised beyond the percent-decoding of user info.
#ifndef FETCH_URL_H_
#define FETCH_URL_H_

#include <string>
#include <string_view>

namespace fetch {

struct UrlParts {
  std::string scheme;  // as written; "http" when the URL has no "://"
  bool tls = false;    // scheme is "https" in any letter case
  std::string user;    // percent-decoded; empty: no Authorization line
  std::string password;
  std::string host;             // without "[" "]"; never empty ("localhost")
  bool bracketed_host = false;  // written as "[...]" (an IPv6 literal)
  std::string port;             // text as written, or the scheme's default
  std::string request_uri;      // "/" and everything after the authority
};

// Splits `url` (scheme "://" [user [":" password] "@"] host [":" port] [path]).
UrlParts SplitUrl(std::string_view url);

// The value of the Host line: the host, an IPv6 literal in brackets, and
// ":" and the port unless it is the scheme's default (compared as text).
std::string HostHeaderValue(const UrlParts& url);

// The whole HTTP/1.0 GET request for `url`, header lines ended by CR LF and
// closed by an empty line.
std::string BuildRequest(const UrlParts& url);

// "%XX" (two hex digits) becomes that byte; anything else stays as it is.
std::string PercentDecode(std::string_view text);

// Standard Base64 with "=" padding.
std::string Base64Encode(std::string_view bytes);

}  // namespace fetch

#endif  // FETCH_URL_H_
