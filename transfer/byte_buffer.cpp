#include "transfer/byte_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

namespace transfer {

bool ByteBuffer::TryReserve(std::size_t capacity) {
  if (capacity <= capacity_) return true;
  void* grown = std::realloc(data_.get(), capacity);
  if (grown == nullptr) return false;
  (void)data_.release();  // realloc has taken over (or freed) the old block
  data_.reset(static_cast<char*>(grown));
  capacity_ = capacity;
  AdviseHugePages();
  return true;
}

void ByteBuffer::AdviseHugePages() {
  // Big bodies fill their memory once, front to back: huge pages save most
  // of the page faults. Only whole pages inside the block can be advised;
  // the advice is a hint, so its failure changes nothing.
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  if (capacity_ < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data_.get());
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t last = (start + capacity_) & ~(kHugePage - 1);
  if (last > first) {
    (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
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

}  // namespace transfer
