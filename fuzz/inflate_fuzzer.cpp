// The deflate decoders on arbitrary bytes. Whenever the fast decoder and the
// reference decoder (zlib) both end cleanly their outputs are identical; an
// error of the decoder interface is always zlib's, and a clean end of it
// keeps one decoder's output. How often one decoder rejected what the other
// accepted is printed at exit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/errors.h"
#include "unzip/byte_source.h"
#include "unzip/inflate.h"
#include "unzip/inflate_internal.h"

namespace {

using unzip::internal::DecodeStatus;

// Keeps a digest of the output instead of the output, so that inputs that
// expand a thousandfold cost no memory.
class DigestSink : public unzip::InflateSink {
 public:
  void Write(const unsigned char* data, std::size_t size) override {
    for (std::size_t i = 0; i < size; ++i) hash_ = (hash_ ^ data[i]) * 0x100000001b3ULL;
    size_ += size;
  }
  bool Restart() override {
    *this = DigestSink();
    return true;
  }
  bool operator==(const DigestSink& other) const {
    return hash_ == other.hash_ && size_ == other.size_;
  }

 private:
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
  std::uint64_t size_ = 0;
};

struct Figures {
  unsigned long runs = 0;
  unsigned long both_ok = 0;
  unsigned long only_fast_rejected = 0;
  unsigned long only_reference_rejected = 0;
  unsigned long status_differs = 0;  // both rejected, with different errors
  // The interface kept a clean fast decoding with a matching CRC-32 of data
  // that zlib rejects.
  unsigned long kept_fast_only = 0;
} figures;

void PrintFigures() {
  std::fprintf(stderr,
               "figures: %lu inputs, %lu decoded by both, %lu rejected only by the fast "
               "decoder, %lu rejected only by zlib, %lu rejected by both with different "
               "errors, %lu kept by the interface although zlib rejects them\n",
               figures.runs, figures.both_ok, figures.only_fast_rejected,
               figures.only_reference_rejected, figures.status_differs, figures.kept_fast_only);
}

const char* Text(DecodeStatus status) {
  return status == DecodeStatus::kDataError ? "data error" : "buffer error";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(PrintFigures);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unzip::MemoryByteSource source(std::string(reinterpret_cast<const char*>(data), size));
  DigestSink fast_out;
  DigestSink reference_out;
  const auto fast = unzip::internal::DecodeFast(source, 0, fast_out);
  const auto reference = unzip::internal::DecodeReference(source, 0, reference_out);
  ++figures.runs;
  const bool fast_ok = fast.status == DecodeStatus::kOk;
  const bool reference_ok = reference.status == DecodeStatus::kOk;
  if (fast_ok && reference_ok) {
    ++figures.both_ok;
    if (!(fast_out == reference_out) || fast.crc != reference.crc ||
        fast.written != reference.written) {
      std::abort();
    }
  } else if (reference_ok) {
    ++figures.only_fast_rejected;
  } else if (fast_ok) {
    ++figures.only_reference_rejected;
  } else if (fast.status != reference.status) {
    ++figures.status_differs;
  }

  // The interface. Told the CRC-32 of the reference output, it may keep a
  // clean fast decoding whose CRC-32 matches; told a different one, it must
  // end exactly as the reference decoder does.
  const bool crc_matches = (size % 2) == 0;
  const std::uint32_t expected = crc_matches ? reference.crc : reference.crc ^ 1;
  unzip::Inflater inflater;
  DigestSink out;
  const char* outcome = nullptr;
  bool same_crc = false;
  try {
    same_crc =
        inflater.Inflate(source, 0, size, size, expected, out) == unzip::InflateResult::kCrcMatches;
    const bool kept_fast = fast_ok && fast.crc == expected && out == fast_out;
    const bool kept_reference = reference_ok && out == reference_out;
    if (same_crc != crc_matches || !(kept_fast || kept_reference)) outcome = "a clean end";
    if (!reference_ok) ++figures.kept_fast_only;
  } catch (const common::Edecompressionerror& e) {
    if (reference_ok || e.message() != Text(reference.status)) outcome = e.what();
  }
  if (outcome != nullptr) {
    std::fprintf(stderr,
                 "interface: %s (CRC-32 %s); zlib %s after %llu bytes, fast decoder %s after "
                 "%llu bytes\n",
                 outcome, crc_matches ? "matching" : "differing",
                 reference_ok ? "ok" : Text(reference.status),
                 static_cast<unsigned long long>(reference.written),
                 fast_ok ? "ok" : Text(fast.status), static_cast<unsigned long long>(fast.written));
    std::abort();
  }
  return 0;
}
