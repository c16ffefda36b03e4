#include "fetch/url_fetch.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "common/diagnostics.h"
#include "common/errors.h"
#include "common/lock_holder.h"
#include "common/posix_file.h"
#include "common/sys_error.h"
#include "fetch/http_response.h"
#include "fetch/proxy.h"
#include "fetch/stream.h"
#include "fetch/tcp_stream.h"
#include "fetch/tls_stream.h"
#include "fetch/url.h"
#include "fetch/url_fetch_internal.h"

namespace fetch {

namespace {

// With the system's reason, where a member the unpacking cannot create is
// named by its path alone: the two texts are the two file layers' own.
constexpr std::string_view kCreateErrorMessage = "Unable to create file \"%s\": %s";

common::EFCreateError CreateError(const std::string& path, int error) {
  return common::WithCause(
      common::EFCreateError(common::Format(kCreateErrorMessage, {path, common::ErrnoText(error)})),
      error == EWOULDBLOCK ? common::LockRefusalCause(path, -1, error)
                           : "cannot create " + path + ": " + common::ErrnoText(error));
}

common::EWriteError WriteError(const std::string& path, int error) {
  return common::WithCause(common::EWriteError(),
                           "cannot write " + path + ": " + common::ErrnoText(error));
}

// Why a response was not completed, in words.
std::string IncompleteReason(const HttpResponse& response, std::chrono::milliseconds timeout,
                             std::size_t max_body) {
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

bool Failed(common::FetchFailure* failure, common::FetchPhase phase, std::string reason) {
  if (failure != nullptr) *failure = {phase, std::move(reason)};
  return false;
}

}  // namespace

void WriteBodyToFile(const std::string& path, std::string_view body) {
  common::UniqueFd fd;
  // open(2) would take a path with a NUL byte for the shorter one before it.
  const int error =
      path.find('\0') != std::string::npos ? EINVAL : common::OpenForRewrite(path, 0666, fd);
  if (error != 0) throw CreateError(path, error);
  // Reserving the blocks in one go, before the body is written, makes the
  // write of a big body faster. It is only a hint: a file system without it,
  // or a disk too full, is left to the write, which reports the real error.
  if (!body.empty()) {
    (void)::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(body.size()));
  }
  if (const int written = common::WriteAll(fd.get(), body); written != 0) {
    throw WriteError(path, written);
  }
  // A failing close can mean the data never reached the disk.
  if (const int closed = fd.Close(); closed != 0) throw WriteError(path, closed);
}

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
    stream = TlsStream::Handshake(std::move(tcp), parts.host, timeout, failure);
  } else {
    stream = std::move(tcp);
  }
  if (!stream) return false;
  const std::string request =
      proxy && !parts.tls ? BuildProxiedRequest(parts) : BuildRequest(parts);
  if (!stream->WriteAll(request)) {
    return Failed(failure, common::FetchPhase::kSendRequest, stream->WriteFailure());
  }
  HttpResponse response = ReadHttpResponse(*stream, max_body);
  stream->Close();
  stream.reset();
  if (!response.completed) {
    return Failed(failure, common::FetchPhase::kReadResponse,
                  IncompleteReason(response, timeout, max_body));
  }
  WriteBodyToFile(path, response.body.view());
  return true;
}

bool FetchToFile(const std::string& url, const std::string& path, std::size_t max_body,
                 common::FetchFailure* failure) {
  return FetchToFileWithTimeout(url, path, kFetchTimeout, max_body, failure);
}

}  // namespace fetch
