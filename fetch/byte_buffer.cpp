#include "fetch/byte_buffer.h"

#include <cstring>
#include <limits>
#include <new>

namespace fetch {

// The block is left to ordinary pages on purpose. Advising huge pages for
// big bodies was measured slower as a whole: fresh huge pages are costly to
// fault in on virtual machines whose host reclaims free guest memory, and
// writing the body out from them was slower as well.
bool ByteBuffer::TryReserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  void* grown = std::realloc(data_.get(), capacity);
  if (grown == nullptr) return false;
  (void)data_.release();  // realloc has taken over (or freed) the old block
  data_.reset(static_cast<char*>(grown));
  capacity_ = capacity;
  return true;
}

char* ByteBuffer::Room(std::size_t min_room) {
  if (room() < min_room) {
    if (min_room > std::numeric_limits<std::size_t>::max() / 2 - size_) throw std::bad_alloc();
    const std::size_t wanted = size_ + min_room;
    std::size_t grown = capacity_ < 4096 ? 4096 : capacity_;
    while (grown < wanted) grown *= 2;
    if (!TryReserve(grown) && !TryReserve(wanted)) throw std::bad_alloc();
  }
  return data_.get() + size_;
}

void ByteBuffer::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  std::memcpy(Room(bytes.size()), bytes.data(), bytes.size());
  Commit(bytes.size());
}

}  // namespace fetch
