/*
 * Checks the decoding of raw deflate data at two levels: the two internal decoders, which must
 * agree, and the Inflater above them, which also compares the CRC-32. Both levels read from a byte
 * source at an offset and push their output into a sink. The tests supply a sink that collects a
 * string and a source that records how far reads went. Foreign bytes before and after the data
 * show that the offset is kept and that decoding ends where the data or the limit does.
 */
#include "unzip/inflate.h"

#include <gtest/gtest.h>

#include <random>

#include "common/errors.h"
#include "support/error_checks.h"
#include "support/zip_builder.h"
#include "unzip/inflate_internal.h"

namespace {

using namespace testing_support;
using unzip::Inflater;
using unzip::InflateResult;
using unzip::kNoLimit;
using unzip::MemoryByteSource;
namespace internal = unzip::internal;

class StringSink : public unzip::InflateSink {
 public:
  explicit StringSink(bool restartable = true) : restartable_(restartable) {}
  void Write(const unsigned char* data, std::size_t size) override {
    out.append(reinterpret_cast<const char*>(data), size);
  }
  // With restartable_ set, the output so far is dropped and a second decoding starts from nothing.
  // Otherwise the output stays, and false tells the decoding side that it has to carry on behind
  // what was already written.
  bool Restart() override {
    if (restartable_) out.clear();
    return restartable_;
  }
  std::string out;

 private:
  bool restartable_;
};

// The same size and seed give the same string. About one byte in seven is arbitrary and the others
// are "a" to "d", so the text compresses well but not completely.
std::string Random(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen() % 7 == 0 ? gen() : 'a' + gen() % 4);
  return s;
}

// Records how far into the source any read reached.
class RecordingSource : public unzip::ByteSource {
 public:
  explicit RecordingSource(std::string bytes) : source_(std::move(bytes)) {}
  std::uint64_t Size() const override { return source_.Size(); }
  std::size_t ReadAt(std::uint64_t offset, void* out, std::size_t size) override {
    // Counts the end of the requested range, not of the bytes delivered, so a request that goes
    // too far shows even when the source returns less.
    reached = std::max<std::uint64_t>(reached, offset + size);
    return source_.ReadAt(offset, out, size);
  }
  std::uint64_t reached = 0;

 private:
  MemoryByteSource source_;
};

TEST(Inflate, BothDecodersAgreeOnContentAndCrc) {
  struct Case {
    std::string what, content;
    int level;
    bool fixed;
  };
  std::mt19937 gen(1);
  std::string noise(700000, '\0');
  for (char& c : noise) c = static_cast<char>(gen());
  // A stored block holds at most 65535 bytes, so 700000 bytes of noise at level 0 take at least
  // eleven blocks.
  const std::vector<Case> cases = {
      {"empty", "", 6, false},
      {"short text", "hello, hello, hello", 6, false},
      {"stored blocks", noise, 0, false},
      {"incompressible", noise, 9, false},
      {"fixed codes", Random(100000, 2), 6, true},
      {"larger than the buffers", Random(3000000, 3), 1, false},
      {"long runs", std::string(2000000, 'x'), 9, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Bytes after the deflate data must not matter.
    MemoryByteSource source("lead" + RawDeflate(c.content, c.level, c.fixed) + "after the end");
    StringSink fast_sink, reference_sink;
    // Offset 4 skips "lead".
    const auto fast = internal::DecodeFast(source, 4, fast_sink);
    const auto reference = internal::DecodeReference(source, 4, reference_sink);
    EXPECT_EQ(fast.status, internal::DecodeStatus::kOk);
    EXPECT_EQ(reference.status, internal::DecodeStatus::kOk);
    // Compared inside EXPECT_TRUE, so a mismatch does not print megabytes of content.
    EXPECT_TRUE(fast_sink.out == c.content);
    EXPECT_TRUE(reference_sink.out == c.content);
    EXPECT_EQ(fast.crc, Crc32(c.content));
    EXPECT_EQ(reference.crc, Crc32(c.content));
  }
}

TEST(Inflate, FailuresCarryTheReferenceDecodersTexts) {
  const std::string content = Random(500000, 4);
  const std::string deflated = RawDeflate(content);
  struct Case {
    std::string what, data, message;
  };
  // The first byte 0xff marks a last block of type 3, which deflate reserves. The damage
  // overwrites bytes 1000 to 1063 and keeps the length, so decoding starts well and fails midway.
  // Data cut in half is sound up to its end, which is why it gives the other text.
  const std::vector<Case> cases = {
      {"invalid block type", std::string("\xff\xff\xff\xff", 4), "data error"},
      {"damage inside", deflated.substr(0, 1000) + std::string(64, '\xff') + deflated.substr(1064),
       "data error"},
      {"data ends early", deflated.substr(0, deflated.size() / 2), "buffer error"},
      {"no data at all", "", "buffer error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryByteSource source(c.data);
    StringSink sink;
    Inflater inflater;
    ExpectError([&] { inflater.Inflate(source, 0, kNoLimit, c.data.size(), Crc32(content), sink); },
                "Edecompressionerror", c.message);
  }
}

TEST(Inflate, ACrcMismatchIsReportedWithTheDecodedOutputOnce) {
  const std::string content = Random(600000, 5);
  MemoryByteSource source(RawDeflate(content));
  for (bool restartable : {true, false}) {
    SCOPED_TRACE(restartable);
    StringSink sink(restartable);
    Inflater inflater;
    // The data is sound and only the expected CRC is off by one bit, so decoding reaches the end
    // and the comparison alone fails. The 10 is far from any real size here, and the output is
    // complete all the same.
    EXPECT_EQ(inflater.Inflate(source, 0, kNoLimit, 10, Crc32(content) ^ 1, sink),
              InflateResult::kCrcDiffers);
    // The second decoding replaces or continues the output, never repeats it.
    EXPECT_TRUE(sink.out == content);
    StringSink good(restartable);
    // The Inflater that just reported a mismatch is used again and must carry nothing over from
    // that run.
    EXPECT_EQ(inflater.Inflate(source, 0, kNoLimit, 0, Crc32(content), good),
              InflateResult::kCrcMatches);
    EXPECT_TRUE(good.out == content);
  }
}

TEST(Inflate, TheInputEndsAtTheLimitAndNoReadGoesPastIt) {
  // More than one buffer of input, followed by bytes that are someone
  // else's (as the next member's local header would be).
  const std::string content = Random(2000000, 6);
  const std::string deflated = RawDeflate(content, 1);
  // Holds the premise of the test: with data that fits into one buffer, no refill would ever meet
  // the limit.
  ASSERT_GT(deflated.size(), Inflater::kBufferSize);
  const std::string lead = "lead";
  const std::uint64_t start = lead.size();
  // Limits are offsets in the source, not lengths, so the four bytes of the lead count.
  const std::uint64_t end = start + deflated.size();
  const std::string next = std::string("PK\x03\x04", 4) + std::string(500, 'n');
  struct Case {
    std::string what, bytes;
    std::uint64_t limit;
    internal::DecodeStatus status;
  };
  // Two ways of running out are told apart. If the data needs more than the limit allows while the
  // source goes on, the status is kPastLimit; if the source itself ends at the limit, as with 1000
  // bytes after the lead, it is kBufferError.
  const std::vector<Case> cases = {
      {"limit where the data ends", lead + deflated + next, end, internal::DecodeStatus::kOk},
      {"no limit", lead + deflated + next, kNoLimit, internal::DecodeStatus::kOk},
      {"limit inside the data", lead + deflated + next, start + deflated.size() / 2,
       internal::DecodeStatus::kPastLimit},
      {"limit one byte short", lead + deflated + next, end - 1, internal::DecodeStatus::kPastLimit},
      {"limit where the data starts", lead + deflated + next, start,
       internal::DecodeStatus::kPastLimit},
      {"the source ends at the limit", lead + deflated.substr(0, 1000), start + 1000,
       internal::DecodeStatus::kBufferError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool fast : {true, false}) {
      SCOPED_TRACE(fast ? "fast" : "reference");
      RecordingSource source(c.bytes);
      StringSink sink;
      const internal::DecodeResult r =
          fast ? internal::DecodeFast(source, start, sink, c.limit)
               : internal::DecodeReference(source, start, sink, c.limit);
      EXPECT_EQ(r.status, c.status);
      // Without a limit the size of the source is the bound, so not even a request may reach
      // beyond its last byte.
      EXPECT_LE(source.reached, std::min<std::uint64_t>(c.limit, c.bytes.size()));
      if (c.status == internal::DecodeStatus::kOk) {
        EXPECT_TRUE(sink.out == content);
      }
    }
  }
  // The interface: the limit gives its own result, the end of the source
  // its error.
  Inflater inflater;
  StringSink sink;
  MemoryByteSource source(lead + deflated + next);
  EXPECT_EQ(inflater.Inflate(source, start, end, deflated.size(), Crc32(content), sink),
            InflateResult::kCrcMatches);
  EXPECT_EQ(inflater.Inflate(source, start, end - 1, deflated.size(), Crc32(content), sink),
            InflateResult::kPastLimit);
  // The wrong CRC does not turn this into kCrcDiffers: the data never came to its end, so there is
  // no checksum to compare.
  EXPECT_EQ(inflater.Inflate(source, start, end - 1, deflated.size(), Crc32(content) ^ 1, sink),
            InflateResult::kPastLimit);
  MemoryByteSource cut(lead + deflated.substr(0, 1000));
  ExpectError([&] { inflater.Inflate(cut, start, start + 1000, 1000, Crc32(content), sink); },
              "Edecompressionerror", "buffer error");
}

}  // namespace
