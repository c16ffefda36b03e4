/*
 * Turns the proxy setting and its optional credentials file into a checked Proxy, then uses that
 * to reach a URL's host. ProxyFromEnvironment parses the setting first and lets the credentials
 * file overwrite the user and password afterwards, throwing on the first problem.
 * ConnectThroughProxy opens the TCP connection and, for https, has OpenTunnel send the CONNECT
 * request and judge the reply head before handing the connection on. For an http URL it hands on
 * the bare connection, over which the absolute-form request can be sent. Parsing problems travel
 * as views of fixed texts, so a message can name what is wrong without repeating the setting.
 */
#include "fetch/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "common/ascii.h"
#include "common/diagnostics.h"
#include "common/errors.h"
#include "common/input_file.h"
#include "common/sys_error.h"
#include "fetch/http_response.h"

namespace fetch {
namespace {

constexpr std::string_view kDefaultPort = "3128";
constexpr std::string_view kScheme = "http://";

// A credentials file is one short line; anything near this is not one.
constexpr std::size_t kMaxCredentialsFile = 64 * 1024;

// The second %s of each message takes a problem text or an errno text. The first takes the
// variable's name or the file's path, never the value or the content.
constexpr std::string_view kRefusedSettingMessage = "The proxy setting %s is refused: %s";
constexpr std::string_view kUnreadableCredentialsMessage =
    "Unable to read the proxy credentials file \"%s\": %s";
constexpr std::string_view kBadCredentialsMessage =
    "The proxy credentials file \"%s\" is refused: %s";

// Each text completes a message after its colon. They have static storage, so the views kept in
// ProxyParse::problem stay valid after the parsed value is gone.
constexpr std::string_view kNotHttp = "it does not begin with http://";
constexpr std::string_view kNoUser = "its user information has no user name";
constexpr std::string_view kNoHost = "it names no host";
constexpr std::string_view kBadHost = "its host is not a name or an address";
constexpr std::string_view kBadIpv6 = "its host in brackets is not an IPv6 address";
constexpr std::string_view kBadPort = "its port is not a number from 1 to 65535";
constexpr std::string_view kMoreThanHost = "it holds more than a host and a port";
constexpr std::string_view kNotOneLine = "it does not hold one line user:password";

// Compares plain ranges instead of calling isalnum, so the locale plays no part and bytes above
// 127, "%" and NUL all fail.
bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Decimal digits only, 1 to 65535, given back without leading zeros.
std::optional<std::string> ParsePort(std::string_view text) {
  // Five digits at most keep `value` at or below 99999, so the loop cannot overflow. Leading zeros
  // count towards the five: "00080" gives "80", "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return std::to_string(value);
}

ProxyParse Refused(std::string_view problem) { return {std::nullopt, problem}; }

// The host written as the URL writes it: "[" IPv6 "]" or the name.
std::string BracketedHost(const std::string& host, bool bracketed) {
  return bracketed ? "[" + host + "]" : host;
}

}  // namespace

// Works from the outside in: scheme, one final slash, user information, then host and port. Each
// step cuts its piece off `rest`, so the order matters.
ProxyParse ParseProxyUrl(std::string_view value) {
  // substr clamps to the end, so a value shorter than the scheme simply compares unequal. Past
  // this test the value has at least the scheme's length, which the next substr relies on.
  if (!common::EqualsIgnoringAsciiCase(value.substr(0, kScheme.size()), kScheme)) {
    return Refused(kNotHttp);
  }
  std::string_view rest = value.substr(kScheme.size());
  if (rest.ends_with('/')) rest.remove_suffix(1);

  Proxy proxy;
  // The host holds no "@": the last one ends the user information, so that
  // an unencoded "@" in a password does not end up in the host.
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = rest.substr(0, at);
    // Split at the first colon and before decoding, so a password may hold further colons:
    // "a:b:c@host" gives user "a" and password "b:c". Without a colon the whole text is the user
    // name and the password stays empty.
    const std::size_t colon = user_info.find(':');
    if (colon == 0 || user_info.empty()) return Refused(kNoUser);
    proxy.user = PercentDecode(user_info.substr(0, colon));
    if (colon != std::string_view::npos)
      proxy.password = PercentDecode(user_info.substr(colon + 1));
    rest = rest.substr(at + 1);
  }
  // Tested only after the user information is cut off, so these characters may stand unencoded in
  // a password.
  if (rest.find_first_of("/?#") != std::string_view::npos) return Refused(kMoreThanHost);

  std::string_view port = kDefaultPort;
  if (rest.starts_with('[')) {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return Refused(kBadIpv6);
    // For "[]" this is the empty string, which inet_pton then rejects.
    proxy.host = std::string(rest.substr(1, close - 1));
    proxy.bracketed_host = true;
    unsigned char address[16];
    // inet_pton sees a C string and would judge only the part before an embedded NUL, hence the
    // separate test.
    if (proxy.host.find('\0') != std::string::npos ||
        ::inet_pton(AF_INET6, proxy.host.c_str(), address) != 1) {
      return Refused(kBadIpv6);
    }
    const std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Refused(kMoreThanHost);
      port = after.substr(1);
    }
  } else {
    // An IPv6 literal without brackets fails here or at the port: "::1" has an empty host, and
    // "fe80::1" splits into host "fe80" and port ":1".
    const std::size_t colon = rest.find(':');
    const std::string_view host = rest.substr(0, colon);
    if (host.empty()) return Refused(kNoHost);
    if (!std::all_of(host.begin(), host.end(), IsHostNameChar)) return Refused(kBadHost);
    proxy.host = std::string(host);
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  std::optional<std::string> parsed_port = ParsePort(port);
  if (!parsed_port) return Refused(kBadPort);
  proxy.port = std::move(*parsed_port);
  return {std::move(proxy), {}};
}

// Changes `proxy` only once the whole content has passed. "u:a:b" with CR LF gives user "u" and
// password "a:b"; "u:" gives an empty password; a second line ending is left in place and refused.
std::string_view ParseProxyCredentials(std::string_view content, Proxy& proxy) {
  if (content.ends_with('\n')) content.remove_suffix(1);
  if (content.ends_with('\r')) content.remove_suffix(1);
  const std::size_t colon = content.find(':');
  if (content.find_first_of("\r\n") != std::string_view::npos || colon == 0 ||
      colon == std::string_view::npos) {
    return kNotOneLine;
  }
  proxy.user = std::string(content.substr(0, colon));
  proxy.password = std::string(content.substr(colon + 1));
  return {};
}

std::optional<Proxy> ProxyFromEnvironment() {
  // Nothing in the program changes its environment while a fetch reads it.
  const char* value = std::getenv(kProxyVariable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  ProxyParse parsed = ParseProxyUrl(value);
  if (!parsed.proxy) {
    throw common::Exception(
        common::Format(kRefusedSettingMessage, {kProxyVariable, parsed.problem}));
  }
  const char* file = std::getenv(kProxyCredentialsVariable);
  if (file != nullptr && *file != '\0') {
    const std::string path = file;
    const common::InputFile input = common::OpenInput(path);
    std::string content;
    // Asks for one byte beyond the limit, so the size test below can tell a file of exactly 65536
    // bytes from a longer one that was cut.
    const int error =
        input.ok() ? common::ReadInput(input, kMaxCredentialsFile + 1, content) : input.error;
    if (error != 0) {
      throw common::Exception(
          common::Format(kUnreadableCredentialsMessage, {path, common::ErrnoText(error)}));
    }
    const std::string_view problem = content.size() > kMaxCredentialsFile
                                         ? kNotOneLine
                                         : ParseProxyCredentials(content, *parsed.proxy);
    if (!problem.empty()) {
      throw common::Exception(common::Format(kBadCredentialsMessage, {path, problem}));
    }
  }
  // A member is not moved implicitly on return; without std::move the proxy and its password would
  // be copied.
  return std::move(parsed.proxy);
}

std::string BuildConnectRequest(const UrlParts& target, const Proxy& proxy) {
  // The port always: the proxy knows no scheme to take a default from.
  const std::string authority =
      BracketedHost(target.host, target.bracketed_host) + ":" + target.port;
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // An empty password still leaves the colon in the encoded text. User "u" with password "p"
  // encodes "u:p" as "dTpw".
  if (!proxy.user.empty()) {
    request += "Proxy-Authorization: Basic ";
    request += Base64Encode(proxy.user + ":" + proxy.password);
    request += "\r\n";
  }
  request += "\r\n";
  return request;
}

std::string BuildProxiedRequest(const UrlParts& url) {
  std::string request = BuildRequest(url);
  // After "GET ", before the request-URI, which always begins with "/".
  request.insert(4, "http://" + HostHeaderValue(url));
  return request;
}

// `reply` starts as kNoReply, so an incomplete head, or a 2xx head with bytes behind it, is
// returned with that result; in the second case the status code is set as well.
TunnelReply OpenTunnel(Stream& connection, const UrlParts& target, const Proxy& proxy) {
  TunnelReply reply;
  if (!connection.WriteAll(BuildConnectRequest(target, proxy))) {
    reply.result = TunnelReply::Result::kNotSent;
    return reply;
  }
  // A 2xx reply to CONNECT has no body, whatever its header says.
  const ResponseHead head = ReadResponseHead(connection);
  if (!head.completed) return reply;
  reply.status_code = head.status_code;
  if (head.status_code < 200 || head.status_code > 299) {
    reply.result = TunnelReply::Result::kRefused;
  } else if (head.bytes_after == 0) {
    reply.result = TunnelReply::Result::kOpen;
  }
  // Bytes after a 2xx head came before the client's first word of TLS: no
  // server sends them, so they are not the target's and the tunnel is not used.
  return reply;
}

std::unique_ptr<TcpStream> ConnectThroughProxy(const Proxy& proxy, const UrlParts& url,
                                               std::chrono::milliseconds timeout,
                                               common::FetchFailure* failure) {
  const std::string where =
      "the proxy " + BracketedHost(proxy.host, proxy.bracketed_host) + ":" + proxy.port;
  std::unique_ptr<TcpStream> connection =
      TcpStream::Connect(proxy.host, proxy.port, timeout, failure);
  if (!connection) {
    // Connect has already set the phase (name lookup or connect); only the reason gains the
    // proxy's name, so that it is not taken for the URL's host.
    if (failure != nullptr) failure->reason = where + ": " + failure->reason;
    return nullptr;
  }
  // An http URL needs no tunnel, so nothing has been sent on this connection yet.
  if (!url.tls) return connection;
  const TunnelReply reply = OpenTunnel(*connection, url, proxy);
  if (reply.result == TunnelReply::Result::kOpen) return connection;
  if (failure != nullptr) {
    failure->phase = common::FetchPhase::kProxyReply;
    // kOpen has returned above and is listed only to keep the switch complete. WriteFailure is
    // asked here because the connection is destroyed when the function returns nullptr.
    switch (reply.result) {
      case TunnelReply::Result::kNotSent:
        failure->reason =
            where + ": the CONNECT request could not be sent: " + connection->WriteFailure();
        break;
      case TunnelReply::Result::kRefused:
        failure->reason = where + " answered " + std::to_string(reply.status_code) +
                          (reply.status_code == 407 ? " (proxy authentication required)" : "");
        break;
      case TunnelReply::Result::kNoReply:
      case TunnelReply::Result::kOpen:
        failure->reason = where + ": no usable reply to CONNECT";
        break;
    }
  }
  return nullptr;
}

}  // namespace fetch
