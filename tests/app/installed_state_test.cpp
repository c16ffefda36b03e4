/*
 * Checks how the two-line state file, digest first and version second, is read and written. Each
 * test works on real files in its own scratch directory, since links, modes and inodes matter as
 * much as the content. Tests of refused access first open the directory, then restrict one file,
 * and only then drop privileges, because a privileged process would pass the mode check.
 */
#include "app/installed_state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/update_index.h"
#include "app_test_support.h"
#include "common/errors.h"
#include "support/error_checks.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using testing_support::ExpectError;
using testing_support::ReadFile;
using testing_support::WriteFile;

class InstalledStateTest : public testing::Test {
 protected:
  std::string Path(const std::string& name) const { return dir_ / name; }
  testing_support::ScratchDir dir_;
};

TEST_F(InstalledStateTest, ReadsTheFirstTwoLinesAsTheyAre) {
  struct Case {
    const char* name;
    std::string content;
    std::string md5, version;
  };
  // Far longer than one read, so a line has to be put together from many pieces.
  const std::string long_line(100000, 'x');
  // Line 1 ends with a CR as the last byte of the first read.
  const std::string split_crlf = std::string(4095, 'a') + "\r\nv\n";
  // CR LF is one line end, while CR CR and LF CR are two: "abc\r\r9000\n" has an empty second
  // line, so the version is empty. In the split case the LF opens the second read; counted as its
  // own line end, it would give an empty version instead of "v".
  const Case cases[] = {
      {"two lines", "abc\n9000\n", "abc", "9000"},
      {"empty file", "", "", ""},
      {"one line without LF", "abc", "abc", ""},
      {"one line", "abc\n", "abc", ""},
      {"empty first line", "\n9000\n", "", "9000"},
      {"CR LF", "abc\r\n9000\r\n", "abc", "9000"},
      {"lone CR", "abc\r9000\r", "abc", "9000"},
      {"CR CR is two line ends", "abc\r\r9000\n", "abc", ""},
      {"LF CR is two line ends", "abc\n\r9000\n", "abc", ""},
      {"nothing trimmed", "\xEF\xBB\xBF abc \n\t9000 \n", "\xEF\xBB\xBF abc ", "\t9000 "},
      {"NUL bytes kept", std::string("a\0b\n\0\n", 6), std::string("a\0b", 3),
       std::string(1, '\0')},
      {"more lines ignored", "abc\n9000\nthird\n", "abc", "9000"},
      {"long lines", long_line + "\n" + long_line, long_line, long_line},
      {"CR LF split between reads", split_crlf, std::string(4095, 'a'), "v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(Path("tavrik.conf"), c.content);
    const app::InstalledState state = app::ReadInstalledState(Path("tavrik.conf"));
    EXPECT_EQ(state.MD5, c.md5);
    EXPECT_EQ(state.DATVersion, c.version);
  }
}

TEST_F(InstalledStateTest, ReadsThroughALinkAndTreatsNonFilesAsAbsent) {
  WriteFile(Path("real.conf"), "abc\n1\n");
  ASSERT_EQ(::symlink("real.conf", Path("link.conf").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", Path("dangling.conf").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("dir.conf").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("dir.conf", Path("dirlink.conf").c_str()), 0);
  struct Case {
    const char* name;
    std::string md5, version;
  };
  // An absent file gives the digest "0", whereas an empty file gives "". Callers can therefore
  // tell the two apart, and a directory counts as absent, also through a link.
  for (const Case& c :
       {Case{"link.conf", "abc", "1"}, Case{"missing.conf", "0", ""},
        Case{"dangling.conf", "0", ""}, Case{"dir.conf", "0", ""}, Case{"dirlink.conf", "0", ""}}) {
    SCOPED_TRACE(c.name);
    const app::InstalledState state = app::ReadInstalledState(Path(c.name));
    EXPECT_EQ(state.MD5, c.md5);
    EXPECT_EQ(state.DATVersion, c.version);
  }
}

TEST_F(InstalledStateTest, UnreadableFileRaisesFileNotOpen) {
  const std::string path = Path("tavrik.conf");
  WriteFile(path, "abc\n1\n");
  app_test::OpenToEveryone(dir_.path());
  // Write permission alone: the file is there but cannot be read, which must not pass for an
  // absent file.
  ASSERT_EQ(::chmod(path.c_str(), 0200), 0);
  app_test::ScopedUnprivileged unprivileged;
  ExpectError([&] { app::ReadInstalledState(path); }, "EInOutError", "File not open");
}

// Sets only the two fields that end up in the state file; the others keep their defaults.
app::UpdateIndex Index(std::string md5, std::string version) {
  app::UpdateIndex index;
  index.MD5 = std::move(md5);
  index.DATVersion = std::move(version);
  return index;
}

TEST_F(InstalledStateTest, WritesTwoLinesInPlace) {
  const std::string path = Path("tavrik.conf");
  // These 48 bytes are longer than the 38 written next, so a write that did not truncate would
  // leave a tail of 10 bytes.
  WriteFile(path, "a much longer previous content\nwith\nthree lines\n");
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  app::WriteInstalledState(path, Index("d41d8cd98f00b204e9800998ecf8427e", "9000"));
  EXPECT_EQ(ReadFile(path), "d41d8cd98f00b204e9800998ecf8427e\n9000\n");
  struct stat after;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode shows that the file was rewritten, not replaced by a new one under the same
  // name.
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Empty fields still get their line ends, so the digest reads back as "" and not as the "0" of
  // an absent file.
  app::WriteInstalledState(path, Index("", ""));
  EXPECT_EQ(ReadFile(path), "\n\n");
  const app::InstalledState state = app::ReadInstalledState(path);
  EXPECT_EQ(state.MD5, "");
}

TEST_F(InstalledStateTest, CreatesANewFileWithMode0666LessTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{027}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    // A fresh name for each mask, because the mode is applied only when a file is created.
    const std::string path = Path("new" + std::to_string(mask) + ".conf");
    // The umask belongs to the whole process, so it is put back right after the write.
    const mode_t old_mask = ::umask(mask);
    app::WriteInstalledState(path, Index("abc", "1"));
    ::umask(old_mask);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The first mask, for example, gives 0666 & ~022 = 0644. The 07777 drops the file type bits
    // from st_mode.
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    EXPECT_EQ(ReadFile(path), "abc\n1\n");
  }
}

TEST_F(InstalledStateTest, RewritesTheTargetOfALink) {
  WriteFile(Path("real.conf"), "old\nold\n");
  ASSERT_EQ(::symlink("real.conf", Path("tavrik.conf").c_str()), 0);
  app::WriteInstalledState(Path("tavrik.conf"), Index("new", "2"));
  EXPECT_EQ(ReadFile(Path("real.conf")), "new\n2\n");
  struct stat st;
  // lstat looks at the link itself; stat would report the target and hide a replaced link.
  ASSERT_EQ(::lstat(Path("tavrik.conf").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(InstalledStateTest, FileThatCannotBeOpenedRaisesFileNotOpenAndKeepsItsContent) {
  WriteFile(Path("readonly.conf"), "old\n1\n");
  ASSERT_EQ(::mkdir(Path("dir.conf").c_str(), 0755), 0);
  app_test::OpenToEveryone(dir_.path());
  ASSERT_EQ(::chmod(Path("readonly.conf").c_str(), 0444), 0);
  app_test::ScopedUnprivileged unprivileged;
  for (const std::string name : {"readonly.conf", "dir.conf"}) {
    SCOPED_TRACE(name);
    ExpectError([&] { app::WriteInstalledState(Path(name), Index("new", "2")); }, "EInOutError",
                "File not open");
  }
  // The open fails before anything is truncated, so the old state survives.
  EXPECT_EQ(ReadFile(Path("readonly.conf")), "old\n1\n");
}

TEST_F(InstalledStateTest, FailedWriteRaisesDiskFull) {
  // Opening /dev/full succeeds and writing to it fails with ENOSPC, so this reaches the write
  // error and not the open error.
  ExpectError([&] { app::WriteInstalledState("/dev/full", Index("abc", "1")); }, "EInOutError",
              "Disk Full");
}

}  // namespace
