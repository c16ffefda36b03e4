/*
 * Carries out one GET from URL to file: split the URL, connect directly or through a proxy, add
 * TLS for https, send the request, read the response and install the body. Each step runs only if
 * the one before succeeded, and the first failure ends the fetch with false. Plain and TLS
 * connections share one Stream pointer, so sending and reading are the same code for both.
 */
#include "fetch/url_fetch.h"

#include <memory>
#include <optional>

#include "common/diagnostics.h"
#include "fetch/body_file.h"
#include "fetch/http_response.h"
#include "fetch/proxy.h"
#include "fetch/stream.h"
#include "fetch/tcp_stream.h"
#include "fetch/tls_stream.h"
#include "fetch/url.h"
#include "fetch/url_fetch_internal.h"

namespace fetch {

namespace {

// Why a response was not completed, in words.
std::string IncompleteReason(const HttpResponse& response, std::chrono::milliseconds timeout,
                             std::size_t max_body) {
  // Expects a response that did not complete. An ended stream and an unset stop share the wording
  // below, which depends only on whether the body had begun.
  switch (response.stop) {
    case HttpResponse::Stop::kTimeout:
      return "nothing received for " + common::WaitText(timeout);
    case HttpResponse::Stop::kError:
      return "the connection failed";
    case HttpResponse::Stop::kTooLong:
      if (!response.in_body) return "a response header longer than allowed";
      return "a body longer than " + std::to_string(max_body) + " bytes";
    case HttpResponse::Stop::kNone:
    case HttpResponse::Stop::kEnded:
      break;
  }
  return response.in_body ? "the connection ended before the end of the body"
                          : "the connection ended before the end of the response header";
}

// Always returns false, so that a caller can record the failure and return in one statement.
bool Failed(common::FetchFailure* failure, common::FetchPhase phase, std::string reason) {
  if (failure != nullptr) *failure = {phase, std::move(reason)};
  return false;
}

}  // namespace

// Connecting and the handshake are each given the full timeout, so a whole fetch may last longer
// than it.
bool FetchToFileWithTimeout(const std::string& url, const std::string& path,
                            std::chrono::milliseconds timeout, std::size_t max_body,
                            common::FetchFailure* failure) {
  const UrlParts parts = SplitUrl(url);
  // Read for each fetch, before anything is sent; a refused setting raises.
  const std::optional<Proxy> proxy = ProxyFromEnvironment();
  std::unique_ptr<TcpStream> tcp =
      proxy ? ConnectThroughProxy(*proxy, parts, timeout, failure)
            : TcpStream::Connect(parts.host, parts.port, timeout, failure);
  if (!tcp) return false;
  std::unique_ptr<Stream> stream;
  if (parts.tls) {
    // The certificate is checked against the URL's host, even when the connection runs through a
    // proxy.
    stream = TlsStream::Handshake(std::move(tcp), parts.host, timeout, failure);
  } else {
    stream = std::move(tcp);
  }
  if (!stream) return false;
  // Only plain http through a proxy needs the proxy's form of request; under TLS the ordinary one
  // is sent inside the encrypted stream.
  const std::string request =
      proxy && !parts.tls ? BuildProxiedRequest(parts) : BuildRequest(parts);
  if (!stream->WriteAll(request)) {
    return Failed(failure, common::FetchPhase::kSendRequest, stream->WriteFailure());
  }
  // The body goes to disk as it arrives; `path` is left alone until the
  // exchange has completed.
  BodyFile body(path);
  const HttpResponse response = ReadHttpResponse(*stream, body, max_body);
  // Closed before the result is examined, so the connection is released on success and failure
  // alike.
  stream->Close();
  stream.reset();
  if (!response.completed) {
    return Failed(failure, common::FetchPhase::kReadResponse,
                  IncompleteReason(response, timeout, max_body));
  }
  // Reached only with a completed response; the returns above skip it, which is what leaves the
  // old file in place.
  body.Install();
  return true;
}

bool FetchToFile(const std::string& url, const std::string& path, std::size_t max_body,
                 common::FetchFailure* failure) {
  return FetchToFileWithTimeout(url, path, kFetchTimeout, max_body, failure);
}

}  // namespace fetch
