/*
 * Checks the two stages of INI reading separately: turning raw bytes into UTF-8 text, and looking
 * up a value by section and key in text that is already decoded.
 */
#include "app/ini_file.h"

#include <gtest/gtest.h>

#include "app_test_support.h"

namespace {

using app_test::Bytes;

TEST(IniFile, DecodesUtf16SurrogatesAndMarksBrokenUnits) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  // The pair holds the little-endian units D83D and DE00, which make 0x10000 + (0x3D << 10) +
  // 0x200 = U+1F600. A broken unit becomes U+FFFD, and the text after it is still decoded.
  const Case cases[] = {
      {"pair", Bytes("\xFF\xFE\x3D\xD8\x00\xDE"), "\xF0\x9F\x98\x80"},
      {"lone high surrogate", Bytes("\xFF\xFE\x3D\xD8\x41\x00"),
       "\xEF\xBF\xBD"
       "A"},
      {"lone low surrogate", Bytes("\xFE\xFF\xDE\x00"), "\xEF\xBF\xBD"},
      {"odd last byte", Bytes("\xFF\xFE\x41\x00\x42"), "A\xEF\xBF\xBD"},
      {"mark alone", "\xFF\xFE", ""},
      {"no mark", Bytes("\xFF\x00"), Bytes("\xFF\x00")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::DecodeIniText(c.bytes), c.text);
  }
}

TEST(IniFile, FindsAnySectionAndKey) {
  const app::IniFile ini("[One]\na=1\n[two]\nB = 2\n");
  EXPECT_EQ(ini.Find("ONE", "A"), "1");
  EXPECT_EQ(ini.Find("Two", "b"), "2");
  // The key exists, but only in the other section.
  EXPECT_EQ(ini.Find("two", "a"), std::nullopt);
  EXPECT_EQ(ini.Find("three", "a"), std::nullopt);
}

}  // namespace
