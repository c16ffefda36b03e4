#include "unzip/confined_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/posix_file.h"

namespace unzip {

int OpenWithoutLinks(int dirfd, const std::string& path, int flags, mode_t mode) {
  common::UniqueFd holder;
  int current = dirfd;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string component =
        path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (component == "..") {
      errno = EXDEV;
      return -1;
    }
    const bool last =
        slash == std::string::npos || path.find_first_not_of('/', slash) == std::string::npos;
    const std::string step = component.empty() ? "." : component;
    if (last) return ::openat(current, step.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (!component.empty()) {
      const int next =
          ::openat(current, step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return -1;
      holder.reset(next);
      current = next;
    }
    start = slash + 1;
  }
}

int OpenBeneath(int dirfd, const std::string& path, int flags, mode_t mode) {
  const std::string target = path.empty() ? "." : path;
  open_how how{};
  how.flags = static_cast<decltype(how.flags)>(flags | O_CLOEXEC);  // open flags are never negative
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, target.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS) return -1;
    return OpenWithoutLinks(dirfd, target, flags, mode);
  }
}

std::string ProcLinkOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string ProcPathOf(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = ProcLinkOf(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::string();
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace unzip
