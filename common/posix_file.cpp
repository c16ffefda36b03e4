#include "common/posix_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace common {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int UniqueFd::Close() {
  if (fd_ < 0) return 0;
  const int fd = release();
  // Linux releases the descriptor even when close fails; never retry.
  return ::close(fd) == 0 ? 0 : errno;
}

int OpenForRewrite(const std::string& path, mode_t mode, UniqueFd& out) {
  // O_NONBLOCK: a named pipe without a reader fails the open (ENXIO) instead
  // of holding it until a reader comes. Cleared again for the writes.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) return errno;
  if (::fcntl(fd.get(), F_SETFL, 0) != 0) return errno;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return errno;
  if (::ftruncate(fd.get(), 0) != 0) {
    // Devices and pipes cannot be truncated; writing to them is still fine.
    if (errno != EINVAL) return errno;
  }
  out = std::move(fd);
  return 0;
}

namespace {

// The loop both reads share; `read_at(p, n, offset)` is read(2) or pread(2).
template <typename ReadAt>
int ReadLoop(ReadAt read_at, std::uint64_t offset, void* out, std::size_t size, std::size_t& done) {
  auto* p = static_cast<unsigned char*>(out);
  done = 0;
  while (done < size) {
    const ssize_t n = read_at(p + done, size - done, offset + done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

int ReadFully(int fd, void* out, std::size_t size, std::size_t& done) {
  return ReadLoop([fd](void* p, std::size_t n, std::uint64_t) { return ::read(fd, p, n); }, 0, out,
                  size, done);
}

int ReadFullyAt(int fd, std::uint64_t offset, void* out, std::size_t size, std::size_t& done) {
  return ReadLoop([fd](void* p, std::size_t n,
                       std::uint64_t at) { return ::pread(fd, p, n, static_cast<off_t>(at)); },
                  offset, out, size, done);
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return ENOSPC;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace common
