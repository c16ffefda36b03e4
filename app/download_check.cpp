/*
 * Hashes the archive in chunks and throws unless its MD5 equals the published one, so a normal
 * return is the only sign of a match.
 */
#include "app/download_check.h"

#include "common/ascii.h"
#include "common/errors.h"
#include "common/input_file.h"
#include "fetch/md5.h"

namespace app {

namespace {

// Large enough that the digest, not the system calls, sets the pace.
constexpr std::size_t kReadChunk = std::size_t{256} << 10;

}  // namespace

void CheckArchiveDigest(const std::string& path, const std::string& published) {
  const common::InputFile file = common::OpenInput(path);
  if (!file.regular()) throw common::UnableToOpenFile(path);
  fetch::Md5 md5;
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    std::size_t done = 0;
    if (common::ReadFully(file.fd.get(), chunk.data(), chunk.size(), done) != 0) {
      throw common::EReadError();
    }
    md5.Update(std::string_view(chunk).substr(0, done));
    // A short chunk means end of file; a 512 KiB file takes a third pass that adds zero bytes.
    if (done < chunk.size()) break;
  }
  const std::string digest = md5.HexDigest();
  // Tested first, since an empty digest would equal an empty published value.
  if (digest.empty()) throw common::Exception(common::Format(kNoDigestMessage, {path}));
  if (!common::EqualsIgnoringAsciiCase(digest, published)) {
    throw common::Exception(common::Format(kDigestMismatchMessage, {path, digest, published}));
  }
}

}  // namespace app
