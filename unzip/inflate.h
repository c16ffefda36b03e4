// Decoding of raw deflate data (RFC 1951) from an archive into a sink, with
// the CRC-32 of the decoded bytes. The only component that knows the
// decoding libraries. Memory is fixed: two 256 KiB buffers and the decoder
// states, whatever the size of the data. Throws Edecompressionerror.
#ifndef UNZIP_INFLATE_H_
#define UNZIP_INFLATE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "unzip/byte_source.h"

namespace unzip {

// Where decoded bytes go.
class InflateSink {
 public:
  virtual ~InflateSink() = default;
  // Takes `size` bytes; throws EWriteError when they cannot all be stored.
  virtual void Write(const unsigned char* data, std::size_t size) = 0;
  // Drops everything written so far, so that the output can begin again.
  // False when the sink cannot go back (a pipe or a device).
  virtual bool Restart() = 0;
};

// A limit of Inflate that leaves the input to end with the source.
inline constexpr std::uint64_t kNoLimit = UINT64_MAX;

enum class InflateResult {
  kCrcMatches,
  kCrcDiffers,
  // The decoder needed input beyond the limit while the source goes on:
  // the data runs into bytes that are not its own.
  kPastLimit,
};

// Reusable decoder; keep one per archive pass so that buffers are allocated
// once, not per member.
class Inflater {
 public:
  static constexpr std::size_t kBufferSize = 256 * 1024;

  Inflater();
  ~Inflater();
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Decodes the deflate data that starts at `offset` in `source` until its
  // final block ends (sizes recorded in the archive neither bound nor check
  // it; `size_hint`, the recorded compressed size, only sizes the first
  // read). The input ends at `limit`, or where the source does when that
  // comes first. The fast decoder runs first; when it reports an error or
  // its CRC-32 differs from `expected_crc`, the data is decoded once more
  // with the reference decoder, whose outcome decides and whose output
  // replaces what the sink received. Returns whether the CRC-32 of the
  // final output equals `expected_crc`, or that the data goes on past
  // `limit`. Throws Edecompressionerror "data error" for invalid data and
  // "buffer error" when the source ends inside it.
  InflateResult Inflate(ByteSource& source, std::uint64_t offset, std::uint64_t limit,
                        std::uint64_t size_hint, std::uint32_t expected_crc, InflateSink& sink);

  // A kBufferSize scratch buffer for callers that copy stored data; its
  // contents do not survive a call to Inflate.
  unsigned char* scratch();

  // Buffers and decoder states; opaque outside inflate.cpp.
  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace unzip

#endif  // UNZIP_INFLATE_H_
