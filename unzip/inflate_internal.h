// The two decoders behind Inflater, each on its own, for tests that compare
// them. Not for production callers.
#ifndef UNZIP_INFLATE_INTERNAL_H_
#define UNZIP_INFLATE_INTERNAL_H_

#include <cstdint>

#include "unzip/inflate.h"

namespace unzip::internal {

// kPastLimit: the input ended at the limit, short of the source's end,
// inside the data.
enum class DecodeStatus { kOk, kDataError, kBufferError, kPastLimit };

struct DecodeResult {
  DecodeStatus status = DecodeStatus::kOk;
  std::uint32_t crc = 0;      // CRC-32 of the bytes produced
  std::uint64_t written = 0;  // bytes produced
};

DecodeResult DecodeFast(ByteSource& source, std::uint64_t offset, InflateSink& sink,
                        std::uint64_t limit = kNoLimit);
DecodeResult DecodeReference(ByteSource& source, std::uint64_t offset, InflateSink& sink,
                             std::uint64_t limit = kNoLimit);

}  // namespace unzip::internal

#endif  // UNZIP_INFLATE_INTERNAL_H_
