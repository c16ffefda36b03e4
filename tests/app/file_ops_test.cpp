/*
 * Runs the file helpers against a real scratch directory and checks how the temporary directory is
 * picked from the environment. The rows of the first table share one tree and are taken in order,
 * so a removal is visible to the rows after it. The permission checks come last, on a directory
 * that no row touches.
 */
#include "app/file_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/tavrik_update.h"
#include "app_test_support.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using testing_support::Exists;

TEST(FileOps, PresenceFollowsLinksAndRemovalNeverTakesADirectory) {
  testing_support::ScratchDir dir;
  testing_support::WriteFile(dir / "file", "x");
  testing_support::WriteFile(dir / "target", "x");
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "linked-dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("linked-dir", (dir / "dir-link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkdir((dir / "closed").c_str(), 0755), 0);
  testing_support::WriteFile(dir / "closed/inside", "x");

  struct Case {
    std::string path;
    bool present;
    bool remains;  // after RemoveFile
  };
  // Presence follows a link, but removal takes the link itself: dir-link is not present, because
  // it leads to a directory, yet it is gone afterwards.
  const Case cases[] = {
      {dir / "file", true, false},        {dir / "dir", false, true},
      {dir / "dir/", false, true},        {dir / "link", true, false},
      {dir / "dir-link", false, false},   {dir / "dangling", false, false},
      {dir / "fifo", true, false},        {dir / "missing", false, false},
      {dir / "file/below", false, false}, {"", false, false},
      {"/dev/null", true, true},  // a device is present; not removed here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(app::FileIsPresent(c.path), c.present);
    // A privileged run could really remove this node, and the whole system would lose it.
    if (c.path == "/dev/null") continue;
    app::RemoveFile(c.path);
    EXPECT_EQ(!c.path.empty() && Exists(c.path), c.remains);
  }
  // The links to these two are gone by now; a removal that followed links would show here.
  EXPECT_TRUE(Exists(dir / "target"));
  EXPECT_TRUE(Exists(dir / "linked-dir"));

  // A directory that cannot be searched hides what is in it.
  app_test::OpenToEveryone(dir.path());
  ASSERT_EQ(::chmod((dir / "closed").c_str(), 0600), 0);
  {
    // Mode 0600 lacks the search bit, but a privileged process is not held back by that.
    app_test::ScopedUnprivileged unprivileged;
    EXPECT_FALSE(app::FileIsPresent(dir / "closed/inside"));
    app::RemoveFile(dir / "closed/inside");
  }
  EXPECT_TRUE(Exists(dir / "closed/inside"));
}

TEST(TempDir, TakesTheFirstSetVariableWithATrailingSeparator) {
  struct Case {
    const char* temp;
    const char* tmp;
    const char* tmpdir;
    std::string expected;
  };
  // An empty value is passed over like a null one, so "", "/b", "/c" gives "/b/". A separator is
  // added only if the value ends in neither a slash nor a backslash.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "/tmp/"},
      {"/var/t", "/b", "/c", "/var/t/"},
      {"/var/t/", nullptr, nullptr, "/var/t/"},
      {"C:\\temp\\", nullptr, nullptr, "C:\\temp\\"},
      {"", "/b", "/c", "/b/"},
      {"", "", "/c", "/c/"},
      {nullptr, nullptr, "/c//", "/c//"},
      {"", "", "", "/tmp/"},
      {"relative", nullptr, nullptr, "relative/"},
      {"/does/not/exist", nullptr, nullptr, "/does/not/exist/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // All three are set for every row, so the caller's own environment cannot decide the result.
    app_test::ScopedEnv temp("TEMP", c.temp);
    app_test::ScopedEnv tmp("TMP", c.tmp);
    app_test::ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(app::TempDir(), c.expected);
  }
}

}  // namespace
