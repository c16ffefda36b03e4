/*
 * Forks a child that takes a flock and keeps it until told to end. One pipe carries the child's
 * one-byte result to the parent, and the other is never written: closing its write end is the
 * signal to exit, which frees the lock.
 */
#include "support/lock_holder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace testing_support {

LockHolder::LockHolder(const std::string& path, Kind kind) {
  int ready[2];
  int release[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(release, O_CLOEXEC) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    throw std::runtime_error("pipe failed");
  }
  const int operation = kind == Kind::kShared ? LOCK_SH : LOCK_EX;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Only async-signal-safe calls between fork and _exit.
    ::close(ready[0]);
    ::close(release[1]);
    // Opened after the fork, so the lock belongs to the child's own open file and conflicts with
    // locks taken in the parent.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const char status = (fd >= 0 && ::flock(fd, operation | LOCK_NB) == 0) ? 'L' : 'E';
    if (::write(ready[1], &status, 1) != 1) ::_exit(2);
    char byte;
    while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_fd_ = release[1];
  char status = 0;
  ssize_t n;
  while ((n = ::read(ready[0], &status, 1)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  if (pid_ < 0 || n != 1 || status != 'L') {
    // The destructor does not run when the constructor throws, so the child is reaped here.
    Release();
    throw std::runtime_error("the second process could not lock " + path);
  }
}

LockHolder::~LockHolder() { Release(); }

void LockHolder::Release() {
  // Must come before waitpid, since the child exits only once it reads end of file.
  if (release_fd_ >= 0) ::close(release_fd_);
  release_fd_ = -1;
  if (pid_ > 0) {
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
}

}  // namespace testing_support
