// Small POSIX file helpers shared by the fetch, the unpacking and the
// application: an owning file descriptor, complete writes, and the
// "open for rewriting under an exclusive lock" rule. They report failures as
// error numbers and never throw; callers choose the error class.
#ifndef COMMON_POSIX_FILE_H_
#define COMMON_POSIX_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Owns one file descriptor; closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and returns 0, or the error number of a failed close.
  int Close();

 private:
  int fd_ = -1;
};

// Opens `path` for writing: created with `mode` (less the umask) when missing;
// when present, first locked with a non-blocking exclusive advisory lock and
// only then truncated, so a file another process holds locked is never
// changed. The lock is held until `out` is closed. Never waits: a named pipe
// without a reader fails with ENXIO. Returns 0 or an error number
// (EWOULDBLOCK for a lock held elsewhere).
int OpenForRewrite(const std::string& path, mode_t mode, UniqueFd& out);

// Reads until `size` bytes are stored at `out` or the file ends, retrying on
// EINTR and after short reads. Returns 0 with `done` the count stored (less
// than `size` only at the end of the file), or the error number of the read
// that failed (`done` then counts what was stored before it).
int ReadFully(int fd, void* out, std::size_t size, std::size_t& done);
// The same from `offset` on (pread), leaving the file position alone.
int ReadFullyAt(int fd, std::uint64_t offset, void* out, std::size_t size, std::size_t& done);

// Writes all of `data`, retrying on EINTR and after short writes. Returns 0,
// or the error number of the write that failed (ENOSPC when the system stored
// nothing without saying why).
int WriteAll(int fd, std::string_view data);

}  // namespace common

#endif  // COMMON_POSIX_FILE_H_
