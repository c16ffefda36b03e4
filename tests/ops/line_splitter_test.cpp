/*
 * Checks that a byte stream is cut into lines the same way however it arrives in chunks. The tests
 * feed a LineSplitter, call Finish once after the last chunk so that an unterminated line is
 * closed, and record the pieces handed to the sink.
 */
#include "ops/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// The pieces as "[" for a line start, the bytes, "]" for a line end with LF
// and "|" for one without.
std::string Pieces(const std::vector<std::string>& chunks) {
  ops::LineSplitter splitter;
  std::string out;
  auto sink = [&out](const ops::LinePiece& p) {
    if (p.first) out += "[";
    out.append(p.bytes);
    if (p.last) out += p.terminated ? "]" : "|";
  };
  for (const std::string& chunk : chunks) splitter.Feed(chunk, sink);
  splitter.Finish(sink);
  return out;
}

TEST(LineSplitter, PiecesDoNotDependOnHowTheStreamIsCut) {
  const std::string text = "banner\nUpdate checked!\n\nno end"s;
  const std::string expected = "[banner][Update checked!][][no end|";
  EXPECT_EQ(Pieces({text}), expected);
  // One byte per chunk is the hardest cut: every line feed arrives apart from the text before it.
  std::vector<std::string> bytes;
  for (const char c : text) bytes.emplace_back(1, c);
  EXPECT_EQ(Pieces(bytes), expected);
  EXPECT_EQ(Pieces({"ban", "ner\nUpdate", " checked!\n\nno", " end"}), expected);
}

TEST(LineSplitter, NulBytesAndOtherControlBytesPassUnchanged) {
  // The s suffix keeps the full length of the literal; as a plain C string it would end at the
  // NUL.
  EXPECT_EQ(Pieces({"a\0b\r\n\x1B[0m\n"s}), "[a\0b\r][\x1B[0m]"s);
  EXPECT_EQ(Pieces({}), "");
  EXPECT_EQ(Pieces({"\n"}), "[]");
}

TEST(LineSplitter, ALongLineComesInBoundedPieces) {
  const std::size_t max = ops::LineSplitter::kMaxPiece;
  const std::string line(max * 2 + 10, 'x');
  std::vector<ops::LinePiece> pieces;
  std::vector<std::string> copies;
  ops::LineSplitter splitter;
  // The bytes are copied inside the sink and checked through the copies, so nothing relies on
  // p.bytes after the call returns.
  auto sink = [&](const ops::LinePiece& p) {
    pieces.push_back(p);
    copies.emplace_back(p.bytes);
  };
  splitter.Feed(line + "\nnext", sink);
  splitter.Finish(sink);
  // The line of 2 * max + 10 bytes gives pieces of max, max and 10 bytes, and "next" is the
  // fourth. A wrong count must stop the test, because the checks below index up to 3.
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(copies[0].size(), max);
  EXPECT_TRUE(pieces[0].first);
  EXPECT_FALSE(pieces[0].last);
  EXPECT_FALSE(pieces[1].first);
  EXPECT_EQ(copies[2].size(), 10u);
  EXPECT_TRUE(pieces[2].last && pieces[2].terminated);
  EXPECT_EQ(copies[3], "next");
  // A line of exactly the piece size at the end of the stream still ends.
  EXPECT_EQ(Pieces({std::string(max, 'y')}), "[" + std::string(max, 'y') + "|");
}

}  // namespace
