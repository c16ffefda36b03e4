#include "fetch/url_fetch.h"

#include <fcntl.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "common/errors.h"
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
  return common::EFCreateError(
      common::Format(kCreateErrorMessage, {path, common::ErrnoText(error)}));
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
  if (common::WriteAll(fd.get(), body) != 0) throw common::EWriteError();
  // A failing close can mean the data never reached the disk.
  if (fd.Close() != 0) throw common::EWriteError();
}

bool FetchToFileWithTimeout(const std::string& url, const std::string& path,
                            std::chrono::milliseconds timeout, std::size_t max_body) {
  const UrlParts parts = SplitUrl(url);
  // Read for each fetch, before anything is sent; a refused setting raises.
  const std::optional<Proxy> proxy = ProxyFromEnvironment();
  std::unique_ptr<TcpStream> tcp = proxy ? ConnectThroughProxy(*proxy, parts, timeout)
                                         : TcpStream::Connect(parts.host, parts.port, timeout);
  if (!tcp) return false;
  std::unique_ptr<Stream> stream;
  if (parts.tls) {
    stream = TlsStream::Handshake(std::move(tcp), parts.host, timeout);
  } else {
    stream = std::move(tcp);
  }
  const std::string request =
      proxy && !parts.tls ? BuildProxiedRequest(parts) : BuildRequest(parts);
  if (!stream || !stream->WriteAll(request)) return false;
  HttpResponse response = ReadHttpResponse(*stream, max_body);
  stream->Close();
  stream.reset();
  if (!response.completed) return false;
  WriteBodyToFile(path, response.body.view());
  return true;
}

bool FetchToFile(const std::string& url, const std::string& path, std::size_t max_body) {
  return FetchToFileWithTimeout(url, path, kFetchTimeout, max_body);
}

}  // namespace fetch
