/*
 * Checks that reading through a read-ahead window gives the same bytes as the file itself while
 * asking the file less often. Each case stacks a file, a counter and the window on top, so the
 * counter sees only the reads that the window could not answer. The stack is rebuilt for each
 * case, so no window carries over.
 */
#include "unzip/byte_source.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using namespace testing_support;
using unzip::ByteSource;
using unzip::FileByteSource;
using unzip::ReadAheadSource;

// Counts the reads that reach the file.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(ByteSource& inner) : inner_(inner) {}
  std::uint64_t Size() const override { return inner_.Size(); }
  std::size_t ReadAt(std::uint64_t offset, void* out, std::size_t size) override {
    ++reads;
    return inner_.ReadAt(offset, out, size);
  }
  int reads = 0;

 private:
  // Not owned; the wrapped source must outlive this one.
  ByteSource& inner_;
};

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  // The second term shifts the pattern every 251 bytes, so it does not simply repeat every 256 and
  // expose fewer wrong offsets.
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(i * 7 + i / 251);
  return s;
}

TEST(ReadAheadSource, AnswersEveryReadAsTheFileDoesWithFewerReads) {
  constexpr std::size_t kWindow = 100;
  const std::string bytes = Pattern(1000);
  struct Read {
    std::uint64_t offset;
    std::size_t size;
  };
  struct Case {
    std::string what;
    std::vector<Read> reads;
    int file_reads;  // reads that reach the file
  };
  // A refill starts at the requested offset: the read at 90 loads 90 to 189, which also answers
  // the one at 100. A read of 100 bytes bypasses the window and leaves it intact, so the read at 5
  // costs nothing.
  const std::vector<Case> cases = {
      {"back to back inside one window", {{0, 30}, {30, 30}, {60, 40}}, 1},
      {"a read crossing the window's end refills", {{0, 30}, {90, 20}, {100, 10}}, 2},
      {"going back refills", {{500, 10}, {400, 10}}, 2},
      {"a read of a window or more goes straight through", {{0, 10}, {10, 100}, {5, 5}}, 2},
      {"the last window answers reads past the end", {{950, 10}, {990, 50}, {1000, 5}}, 1},
      {"reads beyond the end give nothing", {{1000, 10}, {5000, 10}}, 2},
      {"an empty read", {{0, 0}, {0, 10}}, 1},
  };
  ScratchDir scratch;
  WriteFile(scratch / "data", bytes);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileByteSource file(scratch / "data");
    CountingSource counting(file);
    ReadAheadSource source(counting, kWindow);
    EXPECT_EQ(source.Size(), bytes.size());
    for (const Read& r : c.reads) {
      SCOPED_TRACE(r.offset);
      std::string got(r.size, '\0');
      got.resize(source.ReadAt(r.offset, got.data(), got.size()));
      EXPECT_EQ(got, r.offset < bytes.size() ? bytes.substr(r.offset, r.size) : std::string());
    }
    EXPECT_EQ(counting.reads, c.file_reads);
  }
}

}  // namespace
