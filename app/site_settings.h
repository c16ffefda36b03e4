// The site's own settings, read from the environment in this one place: the
// update server that replaces the built-in one, and whether a download is
// checked against the index's digest. Unset or empty, each leaves the
// program exactly as it is built. A value of the wrong form is refused with
// an error (class Exception) before anything is fetched.
#ifndef APP_SITE_SETTINGS_H_
#define APP_SITE_SETTINGS_H_

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace app {

inline constexpr const char* kBaseUrlVariable = "TAVRIK_UPDATE_BASE_URL";
inline constexpr const char* kVerifyMd5Variable = "TAVRIK_UPDATE_VERIFY_MD5";

inline constexpr std::string_view kBadBaseUrlMessage =
    "Invalid base URL in TAVRIK_UPDATE_BASE_URL: \"%s\"";
inline constexpr std::string_view kBadVerifyMd5Message =
    "Invalid value of TAVRIK_UPDATE_VERIFY_MD5 (yes or no): \"%s\"";

namespace site_settings_internal {

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsHostByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '.';
}
constexpr bool IsIpv6Byte(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}
// Printable ASCII but blank, and no query or fragment: the path goes into
// the request line as it is.
constexpr bool IsPathByte(char c) { return c > ' ' && c <= '~' && c != '?' && c != '#'; }

}  // namespace site_settings_internal

// The form every base URL takes, the built-in one and an override alike:
// "https://" or "http://" (lower case), a host (letters, digits, "-" and
// "."; or an IPv6 literal in brackets), an optional ":" and port (1 to
// 65535), then a path made of printable ASCII other than blank, "?" and "#",
// which is empty or begins with "/". No user info, and no trailing "/": the
// program joins "/avvdat.ini" and the index's paths to it as they are.
constexpr bool IsBaseUrl(std::string_view url) {
  namespace internal = site_settings_internal;
  std::string_view rest;
  if (url.starts_with("https://")) {
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return false;
  }
  const std::size_t path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view path =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);

  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    if (!std::ranges::all_of(authority.substr(1, close - 1), internal::IsIpv6Byte)) return false;
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
      if (port.empty()) return false;
    }
  } else {
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty() || !std::ranges::all_of(host, internal::IsHostByte)) return false;
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  if (!port.empty()) {
    if (port.size() > 5 || !std::ranges::all_of(port, internal::IsDigit)) return false;
    unsigned number = 0;
    for (const char c : port) number = number * 10 + static_cast<unsigned>(c - '0');
    if (number == 0 || number > 65535) return false;
  }

  return !path.ends_with('/') && std::ranges::all_of(path, internal::IsPathByte);
}

struct SiteSettings {
  std::string base_url;     // of the form IsBaseUrl
  bool verify_md5 = false;  // the archive's MD5 must be the index's
};

// The settings from the environment. base_url: TAVRIK_UPDATE_BASE_URL when it
// is set and not empty, else the built-in UpdateBaseUrl(); a value that is
// not IsBaseUrl throws Exception kBadBaseUrlMessage. verify_md5:
// TAVRIK_UPDATE_VERIFY_MD5 "yes"; unset, empty or "no" leave it off, and
// any other value throws Exception kBadVerifyMd5Message, since a check the
// administrator believes on must not be off for a typing error.
SiteSettings ReadSiteSettings();

}  // namespace app

#endif  // APP_SITE_SETTINGS_H_
