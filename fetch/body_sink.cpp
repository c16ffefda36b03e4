#include "fetch/body_sink.h"

#include <algorithm>
#include <cstring>

namespace fetch {

void BodySink::Append(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::span<char> room = Room(bytes.size());
    const std::size_t count = std::min(room.size(), bytes.size());
    std::memcpy(room.data(), bytes.data(), count);
    Commit(count);
    bytes.remove_prefix(count);
  }
}

std::span<char> MemoryBodySink::Room(std::size_t min_room) {
  char* room = body_.Room(min_room);
  return {room, body_.room()};
}

void MemoryBodySink::Expect(std::uint64_t length) {
  // Lazily mapped memory costs nothing until the bytes arrive, and a refusal
  // just means growing.
  (void)body_.TryReserve(
      static_cast<std::size_t>(std::min<std::uint64_t>(length, kMaxBodyReservation)));
}

}  // namespace fetch
