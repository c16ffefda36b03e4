#include "unzip/byte_source.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/errors.h"

namespace unzip {

void ReadExactly(ByteSource& source, std::uint64_t offset, void* out, std::size_t size) {
  if (source.ReadAt(offset, out, size) != size) throw common::EReadError();
}

std::size_t MemoryByteSource::ReadAt(std::uint64_t offset, void* out, std::size_t size) {
  if (offset >= bytes_.size()) return 0;
  const std::size_t n = std::min<std::uint64_t>(size, bytes_.size() - offset);
  std::memcpy(out, bytes_.data() + offset, n);
  return n;
}

FileByteSource::FileByteSource(const std::string& path) {
  const auto fail = [&path]() { return common::UnableToOpenFile(path); };
  fd_.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_.valid()) throw fail();
  // Opening a directory read-only succeeds on Linux; the stat tells, and it
  // also gives the size the record reader needs.
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0 || S_ISDIR(st.st_mode)) throw fail();
  if (::flock(fd_.get(), LOCK_SH | LOCK_NB) != 0) throw fail();
  size_ = static_cast<std::uint64_t>(st.st_size);
}

std::size_t FileByteSource::ReadAt(std::uint64_t offset, void* out, std::size_t size) {
  if (offset >= size_) return 0;
  size = static_cast<std::size_t>(std::min<std::uint64_t>(size, size_ - offset));
  std::size_t done = 0;
  if (common::ReadFullyAt(fd_.get(), offset, out, size, done) != 0) throw common::EReadError();
  return done;
}

std::size_t ReadAheadSource::ReadAt(std::uint64_t offset, void* out, std::size_t size) {
  if (size >= window_) return source_.ReadAt(offset, out, size);
  const bool inside = filled_ && offset >= start_ && offset - start_ <= held_;
  // A window shorter than a full one ends where the source does, so it also
  // answers reads that run past its end.
  if (!inside || (size > held_ - (offset - start_) && held_ == window_)) {
    held_ = source_.ReadAt(offset, buffer_.get(), window_);
    start_ = offset;
    filled_ = true;
  }
  const std::size_t n = std::min<std::uint64_t>(size, held_ - (offset - start_));
  std::memcpy(out, buffer_.get() + (offset - start_), n);
  return n;
}

}  // namespace unzip
