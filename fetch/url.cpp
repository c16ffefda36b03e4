/*
 * Turns URL text into connection and request parts, and those parts into the bytes of a GET
 * request. SplitUrl cuts the text from left to right and fills in defaults for what is absent;
 * BuildRequest then assembles the header lines from the result, with the host line and the encoded
 * credentials made by helpers. Each function works on its arguments alone, so no order of calls is
 * needed beyond having the parts before building from them.
 */
#include "fetch/url.h"

#include "common/ascii.h"

namespace fetch {
namespace {

constexpr std::string_view kUserAgent = "Mozilla/4.0 (compatible; Synapse)";
constexpr std::string_view kKeepAliveSeconds = "300";

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text, so a cut-off "%4" at the end is copied as it stands.
    // With "%2F", 2 * 16 + 15 gives 47, the byte '/'.
    const int high = i + 2 < text.size() ? common::HexDigitValue(text[i + 1]) : -1;
    const int low = i + 2 < text.size() ? common::HexDigitValue(text[i + 2]) : -1;
    if (text[i] == '%' && high >= 0 && low >= 0) {
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Widened before the shift: a promoted `int` would make the sum signed.
  const auto byte = [bytes](std::size_t k) -> unsigned {
    return static_cast<unsigned char>(bytes[k]);
  };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over and are padded with zero bits. The single byte "M" (77) gives
  // the indexes 19 and 16, hence "TQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = byte(i) << 16;
    if (rest == 2) v |= byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

UrlParts SplitUrl(std::string_view url) {
  UrlParts parts;
  std::string_view rest = url;
  if (const std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    parts.scheme = std::string(url.substr(0, sep));
    rest = url.substr(sep + 3);
  } else {
    parts.scheme = "http";
  }
  parts.tls = common::EqualsIgnoringAsciiCase(parts.scheme, "https");
  const std::string_view default_port = parts.tls ? "443" : "80";

  const std::size_t at = rest.find('@');
  const std::size_t slash = rest.find('/');
  if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
    const std::string_view user_info = rest.substr(0, at);
    const std::size_t colon = user_info.find(':');
    // Split first, decoded after, so that an encoded colon stays in the name: "a%3Ab:c" gives user
    // "a:b" and password "c". Without a colon the whole text is the user.
    parts.user = PercentDecode(user_info.substr(0, colon));
    if (colon != std::string_view::npos)
      parts.password = PercentDecode(user_info.substr(colon + 1));
    rest = rest.substr(at + 1);
  }

  const std::size_t path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  parts.request_uri =
      path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));

  std::string_view port = default_port;
  if (!authority.empty() && authority.front() == '[') {
    parts.bracketed_host = true;
    // For "[::1]:8080" the bracket closes at 4, so the host is the 3 characters from 1 and the
    // port starts at 6. Without a closing bracket the rest is the host and the default port stays.
    const std::size_t close = authority.find(']');
    parts.host =
        std::string(authority.substr(1, close == std::string_view::npos ? close : close - 1));
    if (close != std::string_view::npos && close + 1 < authority.size() &&
        authority[close + 1] == ':') {
      port = authority.substr(close + 2);
    }
  } else {
    const std::size_t colon = authority.find(':');
    parts.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  parts.port = std::string(port);
  // Also reached by "[]", hence the flag is cleared: the Host line must not put brackets around
  // "localhost".
  if (parts.host.empty()) {
    parts.host = "localhost";
    parts.bracketed_host = false;
  }
  return parts;
}

std::string HostHeaderValue(const UrlParts& url) {
  std::string value;
  if (url.bracketed_host) {
    value += '[';
    value += url.host;
    value += ']';
  } else {
    value += url.host;
  }
  // The port is compared as text: "https://h:443/" gets no port, and so does
  // any scheme other than the two it knows.
  const bool plain = common::EqualsIgnoringAsciiCase(url.scheme, "http");
  if ((plain && url.port != "80") || (url.tls && url.port != "443")) {
    value += ':';
    value += url.port;
  }
  return value;
}

std::string BuildRequest(const UrlParts& url) {
  std::string request;
  request.reserve(256 + url.request_uri.size() + url.host.size());
  request += "GET ";
  request += url.request_uri;
  request += " HTTP/1.0\r\n";

  request += "Host: ";
  request += HostHeaderValue(url);
  request += "\r\n";

  if (!url.user.empty()) {
    request += "Authorization: Basic ";
    // The encoding also keeps decoded bytes such as a line break from ending the header line
    // early.
    request += Base64Encode(url.user + ":" + url.password);
    request += "\r\n";
  }
  request += "Keep-Alive: ";
  request += kKeepAliveSeconds;
  request += "\r\n";
  request += "Connection: keep-alive\r\n";
  request += "User-Agent: ";
  request += kUserAgent;
  // The first CR LF ends this line, the second is the empty line that closes the header.
  request += "\r\n\r\n";
  return request;
}

}  // namespace fetch
