/*
 * Checks that opening, creating, renaming and removing through a directory handle cannot leave
 * that directory. The fixture builds a root with files and links, some leading out, next to an
 * outside directory holding a secret. The free open functions are run against it through a raw
 * descriptor, and the handle class through single names and through its own path lookup. Refusals
 * are judged by the exact errno, so nothing may disturb errno between a call and its check, and
 * snapshots of the tree show that refused calls changed nothing.
 */
#include "unzip/confined_path.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/posix_file.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/tree_snapshot.h"

namespace unzip {

// The test hook of the handle: one made from a descriptor the test opened.
struct ConfinedDirTestAccess {
  // The descriptor is moved into the handle, so the test that opened it does not close it.
  static ConfinedDir FromFd(common::UniqueFd fd) { return ConfinedDir(std::move(fd)); }
};

}  // namespace unzip

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// A directory to confine opens to, beside one they must never reach.
class ConfinedPath : public ::testing::Test {
 protected:
  // Relative link targets count from the directory that holds the link, so "../outside" in the
  // root leads to the sibling directory. The two dangling links name files that do not exist yet,
  // for the tests that create through them.
  void SetUp() override {
    namespace fs = std::filesystem;
    fs::create_directories(root_ + "/d");
    fs::create_directories(outside_);
    WriteFile(root_ + "/f", "f");
    WriteFile(root_ + "/d/g", "g");
    WriteFile(outside_ + "/secret", "secret");
    fs::create_symlink("d", root_ + "/in");
    fs::create_symlink("d/g", root_ + "/to-g");
    fs::create_symlink("/etc", root_ + "/abs");
    fs::create_symlink("../outside", root_ + "/up");
    fs::create_symlink("new-inside", root_ + "/dangling");
    fs::create_symlink("../outside/new", root_ + "/dangling-out");
    // O_PATH gives a descriptor that serves as a starting point for other opens but cannot itself
    // be read.
    dirfd_ = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirfd_, 0);
  }
  void TearDown() override { ::close(dirfd_); }

  // Has to stay ahead of the two paths below, which are initialized from it in order of
  // declaration.
  testing_support::ScratchDir scratch_;
  std::string root_ = scratch_ / "root";
  std::string outside_ = scratch_ / "outside";
  int dirfd_ = -1;
};

struct Case {
  std::string path;
  int flags;
  // What each call opens: the contents read through it ("" for a
  // directory), or the errno of its failure.
  std::string beneath;
  std::string without_links;
};

// Takes ownership of the descriptor and closes it. On failure errno is read before any other call
// can change it. Reading a directory fails at once, which ends the loop with empty content, so an
// opened directory yields "".
std::string Outcome(int fd) {
  if (fd < 0) return "errno " + std::to_string(errno);
  std::string content;
  char buffer[64];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

TEST_F(ConfinedPath, OpensOnlyWhatLiesBelowTheDirectory) {
  const std::string exdev = "errno " + std::to_string(EXDEV);
  const std::string eloop = "errno " + std::to_string(ELOOP);
  const std::string enotdir = "errno " + std::to_string(ENOTDIR);
  // OpenBeneath follows links and ".." as long as the result stays below, and answers EXDEV when
  // it would not. OpenWithoutLinks refuses even harmless ones: a link in the middle of a path
  // gives ENOTDIR, one at its end ELOOP, and ".." gives EXDEV although d/../f is inside.
  const std::vector<Case> cases = {
      {"f", O_RDONLY, "f", "f"},
      {"d/g", O_RDONLY, "g", "g"},
      {"./d//g", O_RDONLY, "g", "g"},
      {"", O_RDONLY | O_DIRECTORY, "", ""},
      {"in/g", O_RDONLY, "g", enotdir},
      {"to-g", O_RDONLY, "g", eloop},
      {"d/../f", O_RDONLY, "f", exdev},
      {"../outside/secret", O_RDONLY, exdev, exdev},
      {"abs/passwd", O_RDONLY, exdev, enotdir},
      {"up/secret", O_RDONLY, exdev, enotdir},
      {"f/x", O_RDONLY, enotdir, enotdir},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Outcome(unzip::OpenBeneath(dirfd_, c.path, c.flags)), c.beneath);
    EXPECT_EQ(Outcome(unzip::OpenWithoutLinks(dirfd_, c.path, c.flags)), c.without_links);
  }
  // A leading slash is refused, not taken as relative to the directory, even though the root does
  // hold an f.
  EXPECT_EQ(Outcome(unzip::OpenBeneath(dirfd_, "/f", O_RDONLY)), exdev);
}

TEST_F(ConfinedPath, CreatesThroughALinkOnlyBelowTheDirectory) {
  const auto outside_before = testing_support::SnapshotTree(outside_);
  // Opening a dangling link with O_CREAT normally creates its target, which here would be a new
  // file in the outside directory.
  const int out = unzip::OpenBeneath(dirfd_, "dangling-out", O_WRONLY | O_CREAT, 0644);
  EXPECT_LT(out, 0);
  EXPECT_EQ(errno, EXDEV);
  EXPECT_LT(unzip::OpenWithoutLinks(dirfd_, "dangling", O_WRONLY | O_CREAT, 0644), 0);
  EXPECT_EQ(errno, ELOOP);
  // This has to come before the next call, which does create the file.
  EXPECT_FALSE(Exists(root_ + "/new-inside"));

  const int in = unzip::OpenBeneath(dirfd_, "dangling", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(in, 0);
  ASSERT_EQ(::write(in, "new", 3), 3);
  ::close(in);
  EXPECT_EQ(ReadFile(root_ + "/new-inside"), "new");
  EXPECT_EQ(testing_support::SnapshotTree(outside_), outside_before);
  EXPECT_FALSE(Exists(outside_ + "/new"));
}

// The handle's methods take exactly one name, never a path. Each is tried with each bad name, and
// must fail with EINVAL before touching the tree.
TEST_F(ConfinedPath, EveryCallRefusesAComponentThatIsNotOneName) {
  const unzip::ConfinedDir dir = unzip::ConfinedDirTestAccess::FromFd(
      common::UniqueFd(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  ASSERT_TRUE(dir.valid());
  const auto before = testing_support::SnapshotTree(scratch_.path());
  struct stat st;
  struct Call {
    std::string what;
    std::function<int(const std::string&)> call;
  };
  // The calls are brought to one form that returns -1 on failure. Rename appears twice, so that
  // each of its two names is bad once while the other is fine.
  const std::vector<Call> calls = {
      {"OpenChild",
       [&](const std::string& n) { return dir.OpenChild(n, O_WRONLY | O_CREAT, 0644); }},
      {"OpenChildDir", [&](const std::string& n) { return dir.OpenChildDir(n).valid() ? 0 : -1; }},
      {"MakeChildDir", [&](const std::string& n) { return dir.MakeChildDir(n, 0755); }},
      {"MakeLink", [&](const std::string& n) { return dir.MakeLink(n, "f"); }},
      {"Rename from", [&](const std::string& n) { return dir.Rename(n, "renamed"); }},
      {"Rename to", [&](const std::string& n) { return dir.Rename("f", n); }},
      {"Remove", [&](const std::string& n) { return dir.Remove(n); }},
      {"StatChild", [&](const std::string& n) { return dir.StatChild(n, st); }},
  };
  // The last name has a zero byte in the middle and needs its explicit length. A system call would
  // stop at that byte and see "f", which exists.
  const std::vector<std::string> names = {"", ".", "..", "d/g", "/f", "d/", std::string("f\0x", 3)};
  for (const Call& c : calls) {
    for (const std::string& name : names) {
      SCOPED_TRACE(c.what + " \"" + name + "\"");
      // Cleared so that EINVAL from the previous round cannot satisfy the check.
      errno = 0;
      EXPECT_EQ(c.call(name), -1);
      EXPECT_EQ(errno, EINVAL);
    }
  }
  EXPECT_EQ(testing_support::SnapshotTree(scratch_.path()), before);
  EXPECT_TRUE(unzip::IsPlainFileName("f"));
  // Only one and two dots have a special meaning; three dots are an ordinary name.
  EXPECT_TRUE(unzip::IsPlainFileName("..."));
  EXPECT_TRUE(unzip::IsPlainFileName(".f"));
}

TEST_F(ConfinedPath, TheKernelsPathOfAnOpenFileIsWhereItLies) {
  const int fd = unzip::OpenBeneath(dirfd_, "in/g", O_RDONLY);
  ASSERT_GE(fd, 0);
  // The file was opened through the link "in", but the path reported is that of d/g. The expected
  // value is made canonical because the scratch directory may itself lie behind a link.
  EXPECT_EQ(unzip::ProcPathOf(fd), std::filesystem::canonical(root_ + "/d/g").string());
  ::close(fd);
  EXPECT_EQ(unzip::ProcPathOf(-1), "");
}

// A directory's own path below another, whichever links reached it.
TEST_F(ConfinedPath, ADirectorysPathBelowAnotherIsItsOwnNotTheWayThatReachedIt) {
  std::filesystem::create_directories(root_ + "/d/e");
  // This link leads from d/e back to d, so a path can go round: in/e/up/e passes d, d/e and d
  // again, and ends in d/e.
  std::filesystem::create_symlink("..", root_ + "/d/e/up");
  const unzip::ConfinedDir root = unzip::ConfinedDir::OpenCallerPath(root_, false);
  ASSERT_TRUE(root.valid());
  const struct {
    std::string path;
    std::optional<std::string> below;
  } cases[] = {
      {"", ""}, {"d", "d/"}, {"in", "d/"}, {"in/e/up/e", "d/e/"}, {"d/e/up", "d/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const unzip::ConfinedDir dir = root.OpenDirBelow(c.path);
    ASSERT_TRUE(dir.valid());
    // The result ends in a slash unless it is the root itself, which gives an empty string, so a
    // file name can be appended directly in both cases.
    EXPECT_EQ(dir.PathBelow(root), c.below);
  }
  // Not below it, or no longer anywhere.
  const unzip::ConfinedDir d = root.OpenDirBelow("d");
  EXPECT_EQ(root.PathBelow(d), std::nullopt);
  const unzip::ConfinedDir e = root.OpenDirBelow("d/e");
  // The handle opened above still refers to the directory after its removal, but no path leads
  // there any more. The link inside is removed without being followed, so d itself remains.
  std::filesystem::remove_all(root_ + "/d/e");
  EXPECT_EQ(e.PathBelow(root), std::nullopt);
}

}  // namespace
