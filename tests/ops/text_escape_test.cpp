/*
 * Checks how arbitrary bytes are escaped for four uses and how they are read back. The first test
 * fixes the journal's rules sequence by sequence, the second runs one input through all four uses
 * to show where they part, and the third reverses the escaping and feeds the reader malformed
 * escapes. The common form is \x with two uppercase hex digits; the status file has shorter forms
 * for backslash and newline.
 */
#include "ops/text_escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;
using ops::EscapeFor;
using ops::EscapeText;

TEST(TextEscape, EscapesWhatCouldActOnADisplayAndNothingElse) {
  struct Case {
    std::string bytes;
    std::string escaped;  // for the journal
  };
  // The s suffix keeps the leading zero byte, where a plain literal would convert to an empty
  // string. Literals are split after \x9B because a hex escape takes in every hex digit that
  // follows, here the "31" of "31m". In the last row the stray C3 is escaped alone and decoding
  // restarts at the next byte, so the valid C3 A9 still passes.
  const Case cases[] = {
      {"plain text, 100% = ok", "plain text, 100% = ok"},
      {"\x00\x01\t\n\r\x1B[2J\x1F\x7F"s, "\\x00\\x01\\x09\\x0A\\x0D\\x1B[2J\\x1F\\x7F"},
      {"a\\x41", "a\\x5Cx41"},
      {"<0>emerg", "<0>emerg"},
      // Valid UTF-8 passes, also where a later byte lies in 0x80-0x9F.
      {"caf\xC3\xA9 \xE2\x82\xAC \xC4\x80 \xC2\xA0 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xC4\x80 \xC2\xA0 \xF0\x9F\x98\x80"},
      // The 8-bit C1 controls, alone and as code points: CSI, NEL.
      {"\x9B"
       "31m \x85 \x80",
       "\\x9B31m \\x85 \\x80"},
      {"\xC2\x9B"
       "31m \xC2\x85 \xC2\x80 \xC2\x9F",
       "\\xC2\\x9B31m \\xC2\\x85 \\xC2\\x80 \\xC2\\x9F"},
      // Line and paragraph separators; the direction controls and their
      // neighbours, which pass.
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\xE2\\x80\\xA8\\xE2\\x80\\xA9"},
      {"\xE2\x80\xA9\xE2\x80\xAA\xE2\x80\xAE\xE2\x80\xAF",
       "\\xE2\\x80\\xA9\\xE2\\x80\\xAA\\xE2\\x80\\xAE\xE2\x80\xAF"},
      {"\xE2\x81\xA5\xE2\x81\xA6\xE2\x81\xA9\xE2\x81\xAA",
       "\xE2\x81\xA5\\xE2\\x81\\xA6\\xE2\\x81\\xA9\xE2\x81\xAA"},
      {"\xE2\x80\xA7", "\xE2\x80\xA7"},
      // Not UTF-8: each byte on its own.
      {"\xC0\xAF \xE0\x80\xAF \xC1\xBF", "\\xC0\\xAF \\xE0\\x80\\xAF \\xC1\\xBF"},
      {"\xED\xA0\x80 \xED\x9F\xBF", "\\xED\\xA0\\x80 \xED\x9F\xBF"},
      {"\xF4\x90\x80\x80 \xF4\x8F\xBF\xBF", "\\xF4\\x90\\x80\\x80 \xF4\x8F\xBF\xBF"},
      {"\xF5\x80\x80\x80\xFE\xFF", "\\xF5\\x80\\x80\\x80\\xFE\\xFF"},
      {"\xE2\x82", "\\xE2\\x82"},
      {"\xE2\x82x\xE2", "\\xE2\\x82x\\xE2"},
      {"\xC3\xC3\xA9", "\\xC3\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.escaped);
    EXPECT_EQ(EscapeText(c.bytes, EscapeFor::kJournal), c.escaped);
  }
}

TEST(TextEscape, TheUsesDifferOnlyInTheirOwnBytes) {
  // The pipe changes only in the health line; the control byte and the code point C2 85 come out
  // alike everywhere.
  const std::string bytes = "a|b\\c\nd\x01\xC2\x85";
  EXPECT_EQ(EscapeText(bytes, EscapeFor::kJournal), "a|b\\x5Cc\\x0Ad\\x01\\xC2\\x85");
  EXPECT_EQ(EscapeText(bytes, EscapeFor::kHealthLine), "a\\x7Cb\\x5Cc\\x0Ad\\x01\\xC2\\x85");
  EXPECT_EQ(EscapeText(bytes, EscapeFor::kStatusFile), "a|b\\\\c\\nd\\x01\\xC2\\x85");
  EXPECT_EQ(EscapeText(bytes, EscapeFor::kMetricsLabel), "a|b\\x5Cc\\x0Ad\\x01\\xC2\\x85");
  // A label keeps only printable ASCII: valid UTF-8 is escaped too.
  EXPECT_EQ(EscapeText("caf\xC3\xA9 \xE2\x82\xAC", EscapeFor::kMetricsLabel),
            "caf\\xC3\\xA9 \\xE2\\x82\\xAC");
}

TEST(TextEscape, StatusFileValuesReadBackByteForByte) {
  std::string every_byte;
  // In ascending order no lead byte is followed by a continuation byte, so everything from 0x80 up
  // is malformed here; the strings below add valid sequences.
  for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
  for (const std::string& bytes :
       {every_byte, "\xE2\x80\xAE\\n\\x41\n"s, "\xC2\x9B\xC3\xA9\xF0\x9F\x98\x80"s, ""s}) {
    for (const EscapeFor use :
         {EscapeFor::kJournal, EscapeFor::kStatusFile, EscapeFor::kMetricsLabel}) {
      // This holds only because the backslash is itself escaped: otherwise the four characters
      // \x41 in the second string would come back as "A".
      EXPECT_EQ(ops::UnescapeText(EscapeText(bytes, use)), bytes);
    }
  }
  // A bare backslash, an unknown letter, and too few or wrong hex digits. One bad escape voids the
  // whole text, even after a good start as in "a\x".
  for (const char* bad : {"\\", "\\q", "\\x4", "\\xG0", "a\\x"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ops::UnescapeText(bad), std::nullopt);
  }
}

}  // namespace
