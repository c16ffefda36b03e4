#include "common/ascii.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Ascii, MapsOnlyAsciiLettersAndTrimsOnlyControlAndSpace) {
  // Bytes beyond ASCII and NULs stay as they are: names and values are
  // byte strings.
  const std::string nul_inside("a\0b", 3);
  struct Case {
    std::string text;
    std::string upper;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Content-Length", "CONTENT-LENGTH", "Content-Length"},
      {" \t\r\n\x01x y\x1f\x20", " \t\r\n\x01X Y\x1f\x20", "x y"},
      {"\xc3\xa4z\x7f\xff", "\xc3\xa4Z\x7f\xff", "\xc3\xa4z\x7f\xff"},
      {nul_inside, std::string("A\0B", 3), nul_inside},
      {std::string("\0\0", 2), std::string("\0\0", 2), ""},
      {"@[`{", "@[`{", "@[`{"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(common::AsciiUpperCopy(c.text), c.upper);
    EXPECT_EQ(common::TrimControlAndSpace(c.text), c.trimmed);
    EXPECT_TRUE(common::EqualsIgnoringAsciiCase(c.text, c.upper));
  }
  struct Pair {
    std::string a, b;
    bool equal;
  };
  const Pair pairs[] = {
      {"https", "HTTPS", true}, {"AVV-ZIP", "avv-zip", true},
      {"http", "https", false}, {"\xc3\xa4", "\xc3\x84", false},  // only ASCII letters are folded
      {"@", "`", false},        {"[", "{", false},
      {"", "", true},
  };
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.a + " / " + p.b);
    EXPECT_EQ(common::EqualsIgnoringAsciiCase(p.a, p.b), p.equal);
  }
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(common::HexDigitValue(ch), expected) << c;
    // NUL to US and DEL; space and every byte above DEL are not controls.
    EXPECT_EQ(common::IsAsciiControl(ch), c < 0x20 || c == 0x7F) << c;
  }
}

}  // namespace
