// A growable byte buffer for response bodies: uninitialised spare room that a
// read can fill in place, and growth by realloc, which the C library serves
// for large blocks by remapping pages instead of copying them. Throws
// std::bad_alloc when memory runs out.
#ifndef FETCH_BYTE_BUFFER_H_
#define FETCH_BYTE_BUFFER_H_

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace fetch {

class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&&) noexcept = default;
  ByteBuffer& operator=(ByteBuffer&&) noexcept = default;
  ByteBuffer(const ByteBuffer&) = delete;
  ByteBuffer& operator=(const ByteBuffer&) = delete;

  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view() const { return {data_.get(), size_}; }

  // Makes room for at least `capacity` bytes in all. Returns false (and
  // changes nothing) when that much memory is not available.
  bool TryReserve(std::size_t capacity);
  // Spare room of at least `min_room` bytes after the content, growing
  // geometrically; returns its start. Commit() what was stored there.
  char* Room(std::size_t min_room);
  std::size_t room() const { return capacity_ - size_; }
  void Commit(std::size_t count) { size_ += count; }
  void Append(std::string_view bytes);

 private:
  struct Free {
    void operator()(char* p) const { std::free(p); }
  };
  std::unique_ptr<char, Free> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace fetch

#endif  // FETCH_BYTE_BUFFER_H_
