// Random-access reading of an archive's bytes, so that the record reader can
// work on a file or on a buffer alike. Sources never grow or shrink while
// they are read. Reads past the end are short, never errors; ReadExactly
// turns them into EReadError "Stream read error".
#ifndef UNZIP_BYTE_SOURCE_H_
#define UNZIP_BYTE_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/posix_file.h"

namespace unzip {

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Total number of bytes.
  virtual std::uint64_t Size() const = 0;
  // Copies up to `size` bytes at `offset` into `out` and returns how many were
  // copied: fewer than `size` only where the source ends. Throws EReadError
  // when the underlying file cannot be read.
  virtual std::size_t ReadAt(std::uint64_t offset, void* out, std::size_t size) = 0;
};

// Reads exactly `size` bytes at `offset`; EReadError "Stream read error" when
// the source ends first.
void ReadExactly(ByteSource& source, std::uint64_t offset, void* out, std::size_t size);

// A source over bytes held in memory (tests, fuzzing).
class MemoryByteSource : public ByteSource {
 public:
  explicit MemoryByteSource(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t Size() const override { return bytes_.size(); }
  std::size_t ReadAt(std::uint64_t offset, void* out, std::size_t size) override;

 private:
  std::string bytes_;
};

// A source over an archive file, opened read-only and held under a shared,
// non-blocking advisory lock until destroyed.
class FileByteSource : public ByteSource {
 public:
  // Throws EFOpenError "Unable to open file \"<path>\"" when the file is
  // missing, unreadable, a directory, or exclusively locked elsewhere.
  explicit FileByteSource(const std::string& path);
  std::uint64_t Size() const override { return size_; }
  std::size_t ReadAt(std::uint64_t offset, void* out, std::size_t size) override;

 private:
  common::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

// Serves reads smaller than its window from a window read ahead at their
// offset, so that records and data lying back to back (the local headers and
// data of many small members) cost one read of the underlying source per
// window. Larger reads go straight through. Results are those of `source`.
class ReadAheadSource : public ByteSource {
 public:
  ReadAheadSource(ByteSource& source, std::size_t window)
      : source_(source), window_(window), buffer_(new unsigned char[window]) {}
  std::uint64_t Size() const override { return source_.Size(); }
  std::size_t ReadAt(std::uint64_t offset, void* out, std::size_t size) override;

 private:
  ByteSource& source_;
  std::size_t window_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::uint64_t start_ = 0;  // offset of buffer_[0]
  std::size_t held_ = 0;     // bytes of the source in buffer_
  bool filled_ = false;
};

}  // namespace unzip

#endif  // UNZIP_BYTE_SOURCE_H_
