/*
 * Runs the small-file helpers against real files in a fresh scratch directory per test: atomic
 * replacement, bounded reading, pruning by age and the size of a signature set. Besides the plain
 * result, the tests plant things a helper must leave alone or refuse, such as links, pipes,
 * devices, directories and the program's own files. Ages are made by setting file times against a
 * fixed "now" that is passed in, so no result depends on the clock. Files have to be written
 * before they are dated, because writing sets the time anew.
 */
#include "ops/small_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Sets the access and modification times alike. Without AT_SYMLINK_NOFOLLOW, dating a link would
// change its target and leave the link itself new. A failed assertion here leaves only this
// helper, and the calling test goes on.
void SetMtime(const std::string& path, std::int64_t seconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(SmallFiles, ReplaceLeavesTheNewContentAndNoTemporaryFile) {
  testing_support::ScratchDir dir;
  const std::string path = dir / "last-run";
  WriteFile(path, "old\n");
  // The old file gets a narrower mode first, so the 0644 expected below shows that the mode is set
  // by the replacement and not taken over from the file it replaces.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(ops::ReplaceFileAtomically(path, "new\n"), "");
  EXPECT_EQ(ReadFile(path), "new\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // One entry means the file itself; a temporary file left behind would make it two.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(SmallFiles, ReplaceInAMissingDirectoryNamesTheProblem) {
  testing_support::ScratchDir dir;
  const std::string path = dir / "gone/last-run";
  EXPECT_EQ(ops::ReplaceFileAtomically(path, "x"),
            "cannot create a file beside " + path + ": No such file or directory");
}

// The health check may run with more rights than the owner of the files it
// reads: a link or a pipe in their place, or a file grown huge, is not read.
TEST(SmallFiles, ReadSmallFileReadsBoundedFilesOnlyNeverThroughALinkAndNeverBlocks) {
  testing_support::ScratchDir dir;
  WriteFile(dir / "file", "0123456789");
  // Nobody opens this pipe for writing, so an ordinary blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "dir");
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "device-link").c_str()), 0);
  struct Case {
    std::string path;
    std::size_t limit;
    int error;
    bool regular;
    std::string content;
  };
  // The limit is inclusive: ten bytes pass at 10 and give EFBIG at 9, with no partial content.
  // Links, pipes, directories and devices give error 0 with regular false, so a caller that looks
  // only at the error would take them for empty files. ENOTDIR comes from a path that leads
  // through a plain file.
  const Case cases[] = {
      {dir / "file", 10, 0, true, "0123456789"}, {dir / "file", 64 * 1024, 0, true, "0123456789"},
      {dir / "file", 9, EFBIG, true, ""},        {dir / "fifo", 100, 0, false, ""},
      {dir / "dir", 100, 0, false, ""},          {dir / "link", 100, 0, false, ""},
      {dir / "device-link", 100, 0, false, ""},  {"/dev/zero", 100, 0, false, ""},
      {dir / "none", 100, ENOENT, false, ""},    {dir / "file/below", 100, ENOTDIR, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
    const ops::SmallFile file = ops::ReadSmallFile(c.path, c.limit);
    EXPECT_EQ(file.error, c.error);
    EXPECT_EQ(file.regular, c.regular);
    EXPECT_EQ(file.content, c.content);
  }
}

TEST(SmallFiles, PruningRemovesOldFilesButKeepsTheNewestAndAllElse) {
  testing_support::ScratchDir dir;
  const std::int64_t now = 1798222802;
  const std::int64_t day = 86400;
  struct File {
    const char* name;
    std::int64_t age;
    bool stays;
  };
  // With a limit of three days, 259200 seconds, ages 259199 and 259200 stay and 259201 goes. Age
  // decides, not the number in the name or the ending: 0998 outlives 1002, and .partial is removed
  // as well.
  const File files[] = {
      {"avvdat-1001.zip", 10 * day, false},
      {"avvdat-1002.zip", 4 * day, false},
      {".partial", 5 * day, false},
      {"avvdat-1003.zip", 3 * day - 1, true},
      {"avvdat-1004.zip", 2 * day, true},
      {"avvdat-1005.zip", 0, true},
      // Exactly the age stays; a second more goes.
      {"avvdat-0998.zip", 3 * day, true},
      {"avvdat-0997.zip", 3 * day + 1, false},
  };
  for (const File& f : files) {
    WriteFile(dir / f.name, f.name);
    SetMtime(dir / f.name, now - f.age);
  }
  // Neither directories nor links, nor what lies below, are touched.
  std::filesystem::create_directory(dir / "old-dir");
  WriteFile(dir / "old-dir/avvdat-0001.zip", "x");
  SetMtime(dir / "old-dir/avvdat-0001.zip", now - 100 * day);
  // The directory is dated last, since creating the file inside it has just renewed its time.
  SetMtime(dir / "old-dir", now - 100 * day);
  ASSERT_EQ(::symlink("avvdat-1001.zip", (dir / "old-link").c_str()), 0);
  SetMtime(dir / "old-link", now - 100 * day);

  ops::PruneResult result = ops::PruneOldArchives(dir.path(), 3 * day, now);
  EXPECT_TRUE(result.errors.empty());
  // Directory order is not defined, so the names are sorted before they are compared.
  std::sort(result.removed.begin(), result.removed.end());
  EXPECT_EQ(result.removed, (std::vector<std::string>{".partial", "avvdat-0997.zip",
                                                      "avvdat-1001.zip", "avvdat-1002.zip"}));
  for (const File& f : files) EXPECT_EQ(Exists(dir / f.name), f.stays) << f.name;
  EXPECT_TRUE(Exists(dir / "old-dir/avvdat-0001.zip"));
  // The link's target, avvdat-1001.zip, was pruned above, so this check must see the link itself
  // and not follow it.
  EXPECT_TRUE(Exists(dir / "old-link"));
}

TEST(SmallFiles, PruningKeepsTheOnlyArchiveHoweverOld) {
  testing_support::ScratchDir dir;
  WriteFile(dir / "avvdat-1001.zip", "x");
  // A file dated 1000 seconds after the epoch is far beyond the 60 second limit; it stays because
  // it is the newest one there.
  SetMtime(dir / "avvdat-1001.zip", 1000);
  EXPECT_TRUE(ops::PruneOldArchives(dir.path(), 60, 1798222802).removed.empty());
  EXPECT_TRUE(Exists(dir / "avvdat-1001.zip"));
}

TEST(SmallFiles, PruningNeverTouchesTheSignatureDirectory) {
  testing_support::ScratchDir dir;
  // All four are old enough to go. The presence of tavrik.conf alone stops the pruning, before
  // even the zip files are removed.
  for (const char* name : {"avvdat-1001.zip", "avvscan.dat", "tavrik.conf", "newest.zip"}) {
    WriteFile(dir / name, name);
    SetMtime(dir / name, 1000);
  }
  const ops::PruneResult result = ops::PruneOldArchives(dir.path(), 60, 1798222802);
  EXPECT_TRUE(result.removed.empty());
  ASSERT_EQ(result.errors.size(), 1u);
  EXPECT_EQ(result.errors[0], dir.path() +
                                  " holds tavrik.conf: not a directory of downloaded archives, "
                                  "nothing removed");
  EXPECT_TRUE(Exists(dir / "avvscan.dat"));
}

// The set's size counts the signature files wherever the archive put them,
// and nothing of the program's own or outside the directory.
TEST(SmallFiles, TheSetsSizeIsItsFilesBelowTheDataDirectoryLessTheProgramsOwn) {
  testing_support::ScratchDir dir;
  const std::string data = dir / "data";
  const std::vector<std::string> own = {"tavrik-update", "tavrik.conf", "avvdat.ini"};
  std::filesystem::create_directories(data + "/sub/deeper");
  WriteFile(data + "/avvscan.dat", std::string(1000, 's'));
  WriteFile(data + "/sub/deeper/names.dat", std::string(20, 'n'));
  WriteFile(data + "/sub/tavrik.conf", "5");  // a member's, not the state file
  WriteFile(dir / "outside", std::string(50000, 'o'));
  // 1000 + 20 + 1 bytes. The file sub/tavrik.conf counts because the list of own names applies
  // only directly in the data directory.
  EXPECT_EQ(ops::SignatureSetBytes(data, own), 1021u);
  // The program's files, a run's temporary files, links and other kinds.
  WriteFile(data + "/tavrik-update", std::string(70000, 'x'));
  WriteFile(data + "/tavrik.conf", "abc\n9001\n");
  WriteFile(data + "/avvdat.ini", "[AVV-ZIP]\n");
  WriteFile(data + "/.tavrik-0123456789ab", "staged");
  // Temporary names are left out at any depth, unlike the own names. Those here have twelve hex
  // digits after the prefix.
  WriteFile(data + "/sub/.tavrik-ba9876543210", "staged");
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (data + "/link").c_str()), 0);
  // This link leads back to a parent of the data directory; following it would count files twice
  // and could go round without end.
  ASSERT_EQ(::symlink(dir.path().c_str(), (data + "/sub/up").c_str()), 0);
  ASSERT_EQ(::mkfifo((data + "/pipe").c_str(), 0644), 0);
  EXPECT_EQ(ops::SignatureSetBytes(data, own), 1021u);
  // A name like a temporary one that is not one counts.
  WriteFile(data + "/.tavrik-notatemp", "1234");
  EXPECT_EQ(ops::SignatureSetBytes(data, own), 1025u);
  // No value means the size is unknown, which a caller can tell from an empty set's zero. A path
  // to a plain file gets the same answer as a missing one.
  EXPECT_EQ(ops::SignatureSetBytes(dir / "missing", own), std::nullopt);
  EXPECT_EQ(ops::SignatureSetBytes(data + "/avvscan.dat", own), std::nullopt);
}

TEST(SmallFiles, TheSetsSizeIsUnknownWhenAPartCannotBeRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  testing_support::ScratchDir dir;
  std::filesystem::create_directories(dir / "data/closed");
  WriteFile(dir / "data/a.dat", "a");
  ASSERT_EQ(::chmod((dir / "data/closed").c_str(), 0), 0);
  // The readable byte in a.dat is not reported as a partial sum: one closed directory makes the
  // whole size unknown.
  EXPECT_EQ(ops::SignatureSetBytes(dir / "data", {}), std::nullopt);
  ASSERT_EQ(::chmod((dir / "data/closed").c_str(), 0755), 0);
  EXPECT_EQ(ops::SignatureSetBytes(dir / "data", {}), 1u);
}

}  // namespace
