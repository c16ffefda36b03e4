// Inputs the fuzz targets stopped on, kept as cases of the normal suite.
#include <gtest/gtest.h>

#include <string>

#include "common/errors.h"
#include "fetch/http_response.h"
#include "support/error_checks.h"
#include "support/scripted_source.h"
#include "unzip/byte_source.h"
#include "unzip/inflate.h"
#include "unzip/inflate_internal.h"

namespace {

using testing_support::ExpectError;
class StringSink : public unzip::InflateSink {
 public:
  void Write(const unsigned char* data, std::size_t size) override {
    bytes.append(reinterpret_cast<const char*>(data), size);
  }
  bool Restart() override {
    bytes.clear();
    return true;
  }
  std::string bytes;
};

// A final dynamic block whose literal/length code set zlib rejects ("invalid
// literal/lengths set") while the fast decoder reads it as an empty block.
const std::string kCodeSetOnlyZlibRejects(
    "\xed\xc1\x31\x01\x00\x00\x00\xc2\x20\xfb\xa7\x26\x0a\x3f\x60\x00\x00\x00\x00\xc0\x5d", 21);

TEST(FuzzRegressionTest, CodeSetOnlyZlibRejectsDividesTheTwoDecoders) {
  unzip::MemoryByteSource source(kCodeSetOnlyZlibRejects);
  StringSink fast_out;
  StringSink reference_out;
  EXPECT_EQ(unzip::internal::DecodeFast(source, 0, fast_out).status,
            unzip::internal::DecodeStatus::kOk);
  EXPECT_EQ(unzip::internal::DecodeReference(source, 0, reference_out).status,
            unzip::internal::DecodeStatus::kDataError);
  EXPECT_EQ(fast_out.bytes, "");
}

TEST(FuzzRegressionTest, CodeSetOnlyZlibRejectsWithADifferingCrcGivesZlibsDataError) {
  unzip::MemoryByteSource source(kCodeSetOnlyZlibRejects);
  unzip::Inflater inflater;
  StringSink out;
  ExpectError([&] { inflater.Inflate(source, 0, source.Size(), source.Size(), 0x12345678, out); },
              "Edecompressionerror", "data error");
}

// The decoder trusts a clean fast decoding whose CRC-32 matches the
// member's: zlib is not consulted, and the (empty) output is kept.
TEST(FuzzRegressionTest, CodeSetOnlyZlibRejectsWithAMatchingCrcKeepsTheFastDecoding) {
  unzip::MemoryByteSource source(kCodeSetOnlyZlibRejects);
  unzip::Inflater inflater;
  StringSink out;
  EXPECT_EQ(inflater.Inflate(source, 0, source.Size(), source.Size(), 0, out),
            unzip::InflateResult::kCrcMatches);
  EXPECT_EQ(out.bytes, "");
}

// A reply without a status line whose first line ends in a lone CR: that
// line reaches the body followed by CR LF, one byte more than was sent, and
// the result does not depend on how the bytes arrive.
TEST(FuzzRegressionTest, FirstLineWithALoneCrWithoutStatusLineGainsACrLfInTheBody) {
  const std::string reply = "HTT. 1120/P0 OK\rX: y\n\rContent-Length: 3\r\n\r\nabcextra";
  for (std::size_t piece : {std::size_t{1}, std::size_t{4}, reply.size()}) {
    SCOPED_TRACE(piece);
    testing_support::ScriptedSource source(reply, piece);
    const fetch::HttpResponse response = fetch::ReadHttpResponse(source);
    EXPECT_TRUE(response.completed);
    EXPECT_EQ(std::string(response.body.data(), response.body.size()),
              "HTT. 1120/P0 OK\r\nX: y\n\rContent-Length: 3\r\n\r\nabcextra");
  }
}

}  // namespace
