/*
 * Checks how the published index is turned into its four fields, first from text in memory and
 * then from files. The parser table fixes the INI rules one by one, including line ends, quotes,
 * comments and encodings. The file tests then only need to show that the content arrives, that an
 * absent file gives the defaults and that an unreadable one raises an error.
 */
#include "app/update_index.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app_test_support.h"
#include "common/errors.h"
#include "support/error_checks.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using app::ParseUpdateIndex;
using app_test::Bytes;
using testing_support::ExpectError;

// The defaults are what the parser gives for missing keys, so {} in a table means that nothing was
// found. Values are given in this order, so a row that expects a file name has to spell out
// "unknown" for the version.
struct Fields {
  std::string md5 = "";
  std::string version = "unknown";
  std::string name = "";
  std::string path = "";
};

void ExpectIndex(const app::UpdateIndex& index, const Fields& f) {
  EXPECT_EQ(index.MD5, f.md5);
  EXPECT_EQ(index.DATVersion, f.version);
  EXPECT_EQ(index.FileName, f.name);
  EXPECT_EQ(index.FilePath, f.path);
}

TEST(UpdateIndex, FollowsTheIniReadingRules) {
  struct Case {
    const char* rule;
    std::string text;
    Fields fields;
  };
  const std::string full =
      "[AVV-ZIP]\nMD5=abc\nDATVersion=9000\nFileName=avvdat-9000.zip\nFilePath=/current/\n";
  // A line that is no valid header does not change the section: after "[AVV-ZIP] ; main" there is
  // still none, so MD5 is not found, while after "[Other] x" the earlier section goes on. Only the
  // first section of a name is searched, so a FileName in the second one stays missing.
  // "DATVersion=" gives "" and not "unknown". Blanks are trimmed before one pair of equal quotes
  // is removed. In the UTF-16 rows \0005 is a NUL and the digit 5, because an octal escape takes
  // at most three digits.
  const Case cases[] = {
      {"all four keys", full, {"abc", "9000", "avvdat-9000.zip", "/current/"}},
      {"empty file", "", {}},
      {"not an INI file", "<html><body>404 Not Found</body></html>\n", {}},
      {"section missing", "[Other]\nMD5=abc\n", {}},
      {"names in other letter case", "[avv-zip]\nmd5=abc\ndatversion=1\n", {"abc", "1"}},
      {"only ASCII letters fold", "[AVV-ZIP]\nMD\xb5=abc\n", {}},
      {"blanks around = and value", "[AVV-ZIP]\n  MD5 \t=  abc  \n", {"abc"}},
      {"control bytes trimmed", Bytes("\x01[AVV-ZIP]\x1f\nMD5=abc\x00\n"), {"abc"}},
      {"blanks inside the brackets", "[ AVV-ZIP ]\nMD5=abc\n", {}},
      {"header with trailing comment is no header", "[AVV-ZIP] ; main\nMD5=abc\n", {}},
      {"trailing text keeps the earlier section",
       "[AVV-ZIP]\nMD5=abc\n[Other] x\nFileName=b\n",
       {"abc", "unknown", "b"}},
      {"first section wins, even for missing keys",
       "[AVV-ZIP]\nMD5=one\n[AVV-ZIP]\nMD5=two\nFileName=f\n",
       {"one"}},
      {"first key wins", "[AVV-ZIP]\nMD5=one\nmd5=two\n", {"one"}},
      {"keys before any section are never found",
       "MD5=abc\n[AVV-ZIP]\nFileName=f\n",
       {"", "unknown", "f"}},
      {"double quotes removed", "[AVV-ZIP]\nMD5=\"abc\"\n", {"abc"}},
      {"apostrophes removed", "[AVV-ZIP]\nMD5='abc'\n", {"abc"}},
      {"only one pair removed", "[AVV-ZIP]\nMD5=\"\"abc\"\"\n", {"\"abc\""}},
      {"quotes inside blanks removed", "[AVV-ZIP]\nMD5 = \"a b\" \n", {"a b"}},
      {"one quote character kept", "[AVV-ZIP]\nMD5=\"\n", {"\""}},
      {"two quotes give empty", "[AVV-ZIP]\nMD5=\"\"\n", {""}},
      {"mixed quotes kept", "[AVV-ZIP]\nMD5=\"abc'\n", {"\"abc'"}},
      {"quote at one end kept", "[AVV-ZIP]\nMD5=\"abc\n", {"\"abc"}},
      {"semicolon line is a comment", "[AVV-ZIP]\n;MD5=abc\n", {}},
      {"indented semicolon line is a comment", "[AVV-ZIP]\n  ; MD5=abc\nMD5=def\n", {"def"}},
      {"comment does not end the section", "[AVV-ZIP]\n; note\nMD5=abc\n", {"abc"}},
      {"hash is no comment", "[AVV-ZIP]\n#MD5=abc\n", {}},
      {"hash key is its own key", "[AVV-ZIP]\n#MD5=abc\nMD5=def\n", {"def"}},
      {"semicolon inside a value belongs to it", "[AVV-ZIP]\nMD5=abc ; note\n", {"abc ; note"}},
      {"further = belong to the value", "[AVV-ZIP]\nMD5=a=b=\n", {"a=b="}},
      {"empty value is not missing", "[AVV-ZIP]\nDATVersion=\n", {"", ""}},
      {"empty key is never found", "[AVV-ZIP]\n=abc\nMD5=def\n", {"def"}},
      {"line without = is ignored", "[AVV-ZIP]\nMD5\nMD5=def\n", {"def"}},
      {"backslash kept, next line separate",
       "[AVV-ZIP]\nFilePath=/a\\\nMD5=abc\n",
       {"abc", "unknown", "", "/a\\"}},
      {"CR LF line ends", "[AVV-ZIP]\r\nMD5=abc\r\nFileName=f\r\n", {"abc", "unknown", "f"}},
      {"lone CR line ends", "[AVV-ZIP]\rMD5=abc\rFileName=f\r", {"abc", "unknown", "f"}},
      {"mixed line ends, no final terminator",
       "[AVV-ZIP]\r\nMD5=abc\rFileName=f\nFilePath=p",
       {"abc", "unknown", "f", "p"}},
      {"blank and empty lines", "\n\n   \n[AVV-ZIP]\n\n\nMD5=abc\n\n", {"abc"}},
      {"UTF-8 byte-order mark", "\xEF\xBB\xBF[AVV-ZIP]\nMD5=abc\n", {"abc"}},
      {"UTF-8 byte-order mark later is text", "[AVV-ZIP]\n\xEF\xBB\xBFMD5=abc\n", {}},
      {"UTF-16 LE",
       Bytes("\xFF\xFE[\0A\0V\0V\0-\0Z\0I\0P\0]\0\n\0M\0D\0005\0=\0a\0\xE9\0\n\0"),
       {"a\xC3\xA9"}},
      {"UTF-16 BE", Bytes("\xFE\xFF\0[\0A\0V\0V\0-\0Z\0I\0P\0]\0\r\0\n\0M\0D\0005\0=\0b"), {"b"}},
      {"empty section name", "[]\nMD5=abc\n[AVV-ZIP]\nMD5=def\n", {"def"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    // The whole index is compared, so a value that lands in the wrong field also fails the row.
    ExpectIndex(ParseUpdateIndex(c.text), c.fields);
  }
}

class ReadUpdateIndexTest : public testing::Test {
 protected:
  testing_support::ScratchDir dir_;
};

TEST_F(ReadUpdateIndexTest, ReadsTheFileOrGivesDefaultsWhenItIsNotThere) {
  testing_support::WriteFile(dir_ / "avvdat.ini", "[AVV-ZIP]\r\nMD5=abc\r\nDATVersion=7\r\n");
  ExpectIndex(app::ReadUpdateIndex(dir_ / "avvdat.ini"), {"abc", "7"});
  ASSERT_EQ(::symlink("avvdat.ini", (dir_ / "link.ini").c_str()), 0);
  // A link to a file is followed and gives the same fields.
  ExpectIndex(app::ReadUpdateIndex(dir_ / "link.ini"), {"abc", "7"});
  // Reading leaves the file as it was, CR LF included.
  EXPECT_EQ(testing_support::ReadFile(dir_ / "avvdat.ini"),
            "[AVV-ZIP]\r\nMD5=abc\r\nDATVersion=7\r\n");

  ASSERT_EQ(::mkdir((dir_ / "dir.ini").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("nowhere", (dir_ / "dangling.ini").c_str()), 0);
  // A directory and a dangling link count as absent, just like a name that does not exist; none of
  // them is an error.
  for (const std::string name : {"missing.ini", "dir.ini", "dangling.ini"}) {
    SCOPED_TRACE(name);
    ExpectIndex(app::ReadUpdateIndex(dir_ / name), {});
  }
  // An empty path is taken as an absent file too.
  ExpectIndex(app::ReadUpdateIndex(""), {});
}

TEST_F(ReadUpdateIndexTest, UnreadableFileRaisesEFOpenErrorWithTheSystemReason) {
  const std::string path = dir_ / "avvdat.ini";
  testing_support::WriteFile(path, "[AVV-ZIP]\nMD5=abc\n");
  app_test::OpenToEveryone(dir_.path());
  // The owner may write but not read, so the file is present and only opening it fails. Falling
  // back to the defaults here would hide the problem.
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  app_test::ScopedUnprivileged unprivileged;
  // Unlike the state file's plain "File not open", this message names the path and the system's
  // reason.
  ExpectError([&] { app::ReadUpdateIndex(path); }, "EFOpenError",
              "Unable to open file \"" + path + "\": Permission denied");
}

}  // namespace
