#include "app/update_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/file_ops.h"
#include "app/ini_file.h"
#include "common/errors.h"
#include "common/posix_file.h"
#include "common/sys_error.h"

namespace app {

namespace {

void Take(const IniFile& ini, std::string_view key, std::string& field) {
  if (auto value = ini.Find(kIndexSection, key)) field = std::move(*value);
}

}  // namespace

UpdateIndex ParseUpdateIndex(std::string_view bytes) {
  const IniFile ini(bytes);
  UpdateIndex index;
  Take(ini, "MD5", index.MD5);
  Take(ini, "DATVersion", index.DATVersion);
  Take(ini, "FileName", index.FileName);
  Take(ini, "FilePath", index.FilePath);
  return index;
}

UpdateIndex ReadUpdateIndex(const std::string& path) {
  if (!FileIsPresent(path)) return UpdateIndex{};
  // Without O_NONBLOCK, opening a named pipe waits for a writer that may
  // never come; with it the open returns at once.
  common::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    throw common::EFOpenError(
        common::Format(kUnableToOpenMessage, {path, common::ErrnoText(errno)}));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw common::EReadError();
  // A pipe has no end a run could wait for: it reads as an empty index.
  if (S_ISFIFO(st.st_mode)) return UpdateIndex{};
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) throw common::EReadError();
  std::string bytes;
  // The file's size up front: growing by doubling would hold up to twice
  // the text while it is copied to a larger block.
  if (S_ISREG(st.st_mode) && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (std::size_t n = sizeof buffer; n == sizeof buffer;) {
    if (common::ReadFully(fd.get(), buffer, sizeof buffer, n) != 0) throw common::EReadError();
    bytes.append(buffer, n);
  }
  return ParseUpdateIndex(bytes);
}

}  // namespace app
