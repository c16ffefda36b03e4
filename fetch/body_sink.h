// Where the response reader puts a body as it arrives. The reader asks for
// room, receives into it and commits what it stored; a sink may keep the
// bytes in memory (MemoryBodySink, for the reader's tests and fuzzing) or
// pass them on to a file (fetch/body_file.h). The reader counts the body and
// enforces its limit; a sink never stops it.
#ifndef FETCH_BODY_SINK_H_
#define FETCH_BODY_SINK_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fetch/byte_buffer.h"

namespace fetch {

class BodySink {
 public:
  virtual ~BodySink() = default;
  // Spare room for at least `min_room` (> 0) bytes of the body. The reader
  // may store up to the whole span there, then Commit()s what it stored
  // before asking again. May throw std::bad_alloc.
  virtual std::span<char> Room(std::size_t min_room) = 0;
  virtual void Commit(std::size_t count) = 0;
  // The body announced its length: a hint a sink may prepare for.
  virtual void Expect(std::uint64_t /*length*/) {}

  void Append(std::string_view bytes);
};

// The body in one block of memory that grows in place. An announced length
// reserves the block up to kMaxBodyReservation at once; a larger body grows
// as it arrives, so a false length costs no memory.
inline constexpr std::size_t kMaxBodyReservation = std::size_t{1} << 30;

class MemoryBodySink final : public BodySink {
 public:
  explicit MemoryBodySink(ByteBuffer& body) : body_(body) {}
  std::span<char> Room(std::size_t min_room) override;
  void Commit(std::size_t count) override { body_.Commit(count); }
  void Expect(std::uint64_t length) override;

 private:
  ByteBuffer& body_;
};

}  // namespace fetch

#endif  // FETCH_BODY_SINK_H_
