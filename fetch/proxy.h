// The HTTP proxy a site may put between the program and the update server,
// named in TAVRIK_UPDATE_PROXY (unset or empty: no proxy, every connection
// goes straight to the URL's host). An https URL goes through a CONNECT
// tunnel, inside which the TLS connection and the request are exactly a
// direct connection's; an http URL is requested from the proxy in absolute
// form. The variables other tools read (https_proxy and the like) are never
// looked at: a machine-wide setting made for them must not move this
// program's connections.
//
// The proxy's password never leaves this component except inside the
// Proxy-Authorization line: no message quotes a setting that may hold it.
#ifndef FETCH_PROXY_H_
#define FETCH_PROXY_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fetch/stream.h"
#include "fetch/tcp_stream.h"
#include "fetch/url.h"

namespace common {
struct FetchFailure;
}

namespace fetch {

// http://[user[:password]@]host[:port], the port 3128 when not written.
inline constexpr const char* kProxyVariable = "TAVRIK_UPDATE_PROXY";
// A file holding one line user:password, which takes the place of any
// credentials in the proxy's URL (a systemd credential, say).
inline constexpr const char* kProxyCredentialsVariable = "TAVRIK_UPDATE_PROXY_CREDENTIALS";

struct Proxy {
  std::string host;             // a name or IPv4 address, or an IPv6 literal without "[" "]"
  bool bracketed_host = false;  // written as "[...]"
  std::string port;             // decimal, 1 to 65535
  std::string user;             // empty: no Proxy-Authorization line
  std::string password;
};

// A setting's text read: the proxy, or why it is refused. `problem` is a
// fixed text that never quotes the setting.
struct ProxyParse {
  std::optional<Proxy> proxy;
  std::string_view problem;
};

// Parses a non-empty TAVRIK_UPDATE_PROXY value: "http://" in any letter case,
// optional user information (percent-decoded; its user name not empty), a
// host name or IPv4 address (letters, digits, ".", "-", "_") or an IPv6
// literal in brackets, an optional port and at most a final "/".
ProxyParse ParseProxyUrl(std::string_view value);

// Takes the user name and password from the credentials file's `content`:
// one line "user:password" (the user name not empty, up to the first ":"),
// a final line feed (or CR LF) allowed, nothing decoded. Returns the problem,
// empty when `proxy` got them.
std::string_view ParseProxyCredentials(std::string_view content, Proxy& proxy);

// The proxy the environment names, credentials file included; nullopt when
// TAVRIK_UPDATE_PROXY is unset or empty (the credentials file is then not
// read). Throws common::Exception when the setting is refused or the file
// cannot be read: a site that names a proxy is never connected around it.
std::optional<Proxy> ProxyFromEnvironment();

// "CONNECT host:port HTTP/1.1" for the target URL's host (an IPv6 literal in
// brackets) and port, the same in the Host line, and Proxy-Authorization
// when the proxy has a user name; closed by the empty line.
std::string BuildConnectRequest(const UrlParts& target, const Proxy& proxy);

// BuildRequest's request with its request-target in absolute form,
// "http://" and the Host line's value before the request-URI: what a proxy
// is sent for an http URL. The other lines stay as they are, the URL's own
// Authorization line included.
std::string BuildProxiedRequest(const UrlParts& url);

struct TunnelReply {
  enum class Result {
    kOpen,     // a 2xx reply: the connection now reaches the target
    kNotSent,  // the request could not be sent
    kNoReply,  // no complete reply head, or bytes after it before we spoke
    kRefused,  // a complete reply other than 2xx (407, 403, 502, ...)
  };
  Result result = Result::kNoReply;
  int status_code = 0;  // of a complete reply head
};

// Asks the proxy at the other end of `connection` for a tunnel to the
// target, within the connection's own time limit for each wait.
TunnelReply OpenTunnel(Stream& connection, const UrlParts& target, const Proxy& proxy);

// The connection a fetch of `url` sends its request on: to the proxy, and
// for https through an open tunnel to the URL's host and port, ready for the
// TLS handshake. nullptr when the proxy cannot be reached or refuses; then
// `failure`, when given, says which and why (the proxy's host and port, its
// status code; never its credentials).
std::unique_ptr<TcpStream> ConnectThroughProxy(const Proxy& proxy, const UrlParts& url,
                                               std::chrono::milliseconds timeout,
                                               common::FetchFailure* failure = nullptr);

}  // namespace fetch

#endif  // FETCH_PROXY_H_
