#include "ops/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/sys_error.h"

namespace ops {

namespace {

// The holder a lock file names, as " (process PID, NAME)", or "" when it
// names none (the holder may not have written it yet).
std::string Holder(int fd) {
  char buffer[128];
  std::size_t size = 0;
  if (common::ReadFullyAt(fd, 0, buffer, sizeof buffer, size) != 0) return "";
  const std::string_view text(buffer, size);
  const std::size_t blank = text.find(' ');
  const std::size_t end = text.find('\n');
  if (blank == 0 || blank > 10 || end == std::string_view::npos || end < blank + 2) return "";
  if (text.substr(0, blank).find_first_not_of("0123456789") != std::string_view::npos) return "";
  return " (process " + std::string(text.substr(0, blank)) + ", " +
         std::string(text.substr(blank + 1, end - blank - 1)) + ")";
}

std::string Directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

RunLock TakeRunLock(const std::string& path, std::string_view name, bool wait) {
  RunLock lock;
  auto failed = [&lock, &path](const std::string& what, int err) {
    lock.fd.reset();
    lock.error = what + " the lock file " + path + ": " + common::ErrnoText(err);
    return std::move(lock);
  };
  bool made = true;
  lock.fd.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.fd.valid() && errno == EEXIST) {
    made = false;
    lock.fd.reset(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!lock.fd.valid()) return failed("cannot open", errno);
  struct stat file {};
  struct stat dir {};
  if (::fstat(lock.fd.get(), &file) != 0) return failed("cannot examine", errno);
  if (::stat(Directory(path).c_str(), &dir) != 0)
    return failed("cannot examine the directory of", errno);
  // Root's run must leave a file the service user can lock after it.
  if (made && ::geteuid() == 0 && file.st_uid != dir.st_uid) {
    if (::fchown(lock.fd.get(), dir.st_uid, dir.st_gid) != 0)
      return failed("cannot give away", errno);
    file.st_uid = dir.st_uid;
  }
  if (!S_ISREG(file.st_mode) || file.st_nlink != 1 ||
      (file.st_uid != ::geteuid() && file.st_uid != dir.st_uid)) {
    lock.fd.reset();
    lock.error = "the lock file " + path +
                 " is not a file of its own, of this user or of the directory's owner";
    return lock;
  }
  int result = 0;
  while ((result = ::flock(lock.fd.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (result != 0 && errno == EWOULDBLOCK && wait) {
    while ((result = ::flock(lock.fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
  }
  if (result != 0 && errno == EWOULDBLOCK) {
    lock.busy = true;
    lock.error = "another run holds the lock " + path + Holder(lock.fd.get());
    lock.fd.reset();
    return lock;
  }
  if (result != 0) return failed("cannot lock", errno);
  const std::string holder = std::to_string(::getpid()) + " " + std::string(name) + "\n";
  if (::ftruncate(lock.fd.get(), 0) != 0) return failed("cannot write", errno);
  if (const int err = common::WriteAll(lock.fd.get(), holder); err != 0) {
    return failed("cannot write", err);
  }
  return lock;
}

int PassOnRunLock(RunLock& lock) {
  if (lock.fd.get() < kFirstPassedLockFd) {
    // A flock lives on the open file, which the copy shares: closing the
    // low number keeps the lock.
    const int moved = ::fcntl(lock.fd.get(), F_DUPFD_CLOEXEC, kFirstPassedLockFd);
    if (moved < 0) return errno;
    lock.fd.reset(moved);
  }
  if (::fcntl(lock.fd.get(), F_SETFD, 0) != 0) return errno;
  const std::string variable(kRunLockFdVariable);
  if (::setenv(variable.c_str(), std::to_string(lock.fd.get()).c_str(), 1) != 0) return errno;
  return 0;
}

void WithholdRunLock(const RunLock& lock) {
  if (lock.fd.valid()) (void)::fcntl(lock.fd.get(), F_SETFD, FD_CLOEXEC);
  ::unsetenv(std::string(kRunLockFdVariable).c_str());
}

}  // namespace ops
