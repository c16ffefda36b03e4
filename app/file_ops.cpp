#include "app/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/posix_file.h"

namespace app {

bool FileIsPresent(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

void RemoveFile(const std::string& path) {
  // unlink refuses directories (EISDIR), so nothing else is needed to keep
  // them; the removal's outcome is deliberately not looked at.
  static_cast<void>(::unlink(path.c_str()));
}

int FlushFileSystemOf(const std::string& dir) {
  const common::UniqueFd fd(
      ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return errno;
  return ::syncfs(fd.get()) == 0 ? 0 : errno;
}

}  // namespace app
