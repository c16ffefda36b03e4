#include "app/file_ops.h"

#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace app
