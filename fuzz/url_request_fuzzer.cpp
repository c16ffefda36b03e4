// URL splitting and request building on arbitrary URLs. The request is
// always the fixed block of lines around the request-URI; for a URL without
// line-end bytes no part of it can add or split a line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fetch/url.h"

namespace {

void Expect(bool ok) {
  if (!ok) std::abort();
}

std::size_t Count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, at + what.size())) {
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  const fetch::UrlParts parts = fetch::SplitUrl(url);
  const std::string request = fetch::BuildRequest(parts);

  Expect(!parts.host.empty());
  Expect(!parts.request_uri.empty() && parts.request_uri.front() == '/');
  // Whatever follows the authority is sent exactly as written.
  Expect(url.ends_with(parts.request_uri) || parts.request_uri == "/");
  const std::string first_line = "GET " + parts.request_uri + " HTTP/1.0\r\n";
  Expect(request.starts_with(first_line));
  Expect(
      request.ends_with("\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
                        "User-Agent: Mozilla/4.0 (compatible; Synapse)\r\n\r\n"));
  const bool has_auth = !parts.user.empty();
  if (url.find_first_of("\r\n") == std::string_view::npos) {
    Expect(request.find("\r\nHost: ") == first_line.size() - 2);
    Expect((request.find("\r\nAuthorization: Basic ") != std::string::npos) == has_auth);
    Expect(Count(request, "\r\n") == (has_auth ? 7u : 6u));
    Expect(Count(request, "\n") == Count(request, "\r\n"));
  }
  return 0;
}
