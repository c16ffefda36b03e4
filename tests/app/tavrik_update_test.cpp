/*
 * Runs the update check, the installation and the whole program loop against prepared files, with
 * the executable's directory and the working directory kept apart so that a mix-up shows. The
 * check compares the published digest from the index with the recorded one from the state file:
 * equal digests end the process, different ones announce an update and return the index. As no
 * download succeeds, the installation tests show which files are removed, kept or refused before
 * an archive could be unpacked.
 */
#include "app/tavrik_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

#include "app_test_support.h"
#include "common/errors.h"
#include "support/error_checks.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using testing_support::Exists;
using testing_support::ExpectError;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kAnnouncement = "An update is available, downloading, please be patient\n";

// The program with its executable in exe/ and its working directory in
// work/ of a scratch directory. Every fetch fails at once here (the tests'
// base URL is a closed loopback port), so these runs cover what happens
// without a download.
class TavrikUpdateTest : public testing::Test {
 protected:
  // Members are initialized in the order of their declaration, so both directories exist before
  // cwd_ enters one of them.
  TavrikUpdateTest()
      : exe_dir_(dir_ / "exe/"),
        work_dir_(dir_ / "work"),
        made_dirs_(::mkdir(exe_dir_.c_str(), 0755) == 0 && ::mkdir(work_dir_.c_str(), 0755) == 0),
        cwd_(work_dir_) {}

  // A fatal assertion cannot be used in a constructor, so the result of the mkdir calls is checked
  // here.
  void SetUp() override { ASSERT_TRUE(made_dirs_); }

  // Each call destroys the previous program and builds a new one, so a reference from an earlier
  // call is no longer valid.
  app::TavrikUpdate& Program(std::vector<std::string> args = {}) {
    program_.emplace(std::move(args), exe_dir_ + "tavrik-update", out_.console());
    return *program_;
  }
  std::string Banner() const { return std::string(app::kBanner) + "\n"; }

  // The order of these members matters: they are destroyed in reverse, so the program goes before
  // the console it was given, and cwd_ before the scratch directory it lies in.
  testing_support::ScratchDir dir_;
  std::string exe_dir_;
  std::string work_dir_;
  bool made_dirs_;
  app_test::ScopedWorkingDir cwd_;
  app_test::CapturedOutput out_;
  std::optional<app::TavrikUpdate> program_;
};

TEST_F(TavrikUpdateTest, WithoutIndexOrStateFileAnUpdateIsAnnounced) {
  // The missing state file counts as digest "0" and the missing index as "". They differ, so an
  // update is announced although nothing was published.
  const app::UpdateIndex index = Program().CheckForUpdate();
  EXPECT_EQ(out_.text(), Banner() + kAnnouncement);
  EXPECT_EQ(index.MD5, "");
  EXPECT_EQ(index.DATVersion, "unknown");
  EXPECT_EQ(index.FileName, "");
  EXPECT_EQ(index.FilePath, "");
  EXPECT_FALSE(Exists(exe_dir_ + "tavrik.conf"));
}

TEST_F(TavrikUpdateTest, LeftoverIndexIsReadThenRemoved) {
  WriteFile(exe_dir_ + "avvdat.ini",
            "[AVV-ZIP]\nMD5=abc\nDATVersion=5\nFileName=sig.zip\nFilePath=/p/\n");
  WriteFile(exe_dir_ + "tavrik.conf", "abd\n4\n");
  // A decoy: its digest equals the recorded one, so reading the index from the working directory
  // would end the process here.
  WriteFile(work_dir_ + "/avvdat.ini", "[AVV-ZIP]\nMD5=abd\n");
  const app::UpdateIndex index = Program().CheckForUpdate();
  EXPECT_EQ(out_.text(), Banner() + kAnnouncement);
  EXPECT_EQ(index.MD5, "abc");
  EXPECT_EQ(index.DATVersion, "5");
  EXPECT_EQ(index.FileName, "sig.zip");
  EXPECT_EQ(index.FilePath, "/p/");
  EXPECT_FALSE(Exists(exe_dir_ + "avvdat.ini"));
  EXPECT_TRUE(Exists(work_dir_ + "/avvdat.ini"));
  EXPECT_EQ(ReadFile(exe_dir_ + "tavrik.conf"), "abd\n4\n");
}

TEST_F(TavrikUpdateTest, EqualDigestsEndTheProcessWithStatusOne) {
  // The fast style forks and goes straight on with the statement. The threadsafe style would run
  // the test again from its start, with another scratch directory, and the checks on this one
  // would fail.
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    std::optional<std::string> state;
    std::optional<std::string> index;
    int status;  // 42: CheckForUpdate returned
  };
  // Only equality counts, whatever the two values are: an empty state file and a missing index
  // both give "" and end the process. Blanks around the published digest are trimmed by the INI
  // reader, while the state file keeps them, so "abc " differs from "abc".
  const Case cases[] = {
      {"same digest", "abc\n1\n", "[AVV-ZIP]\nMD5=abc\n", 1},
      {"state file with CR LF", "abc\r\n1\r\n", "[AVV-ZIP]\nMD5=abc\n", 1},
      {"blanks around the published digest", "abc\n", "[AVV-ZIP]\nMD5 =  abc \n", 1},
      {"no state file, digest 0", std::nullopt, "[AVV-ZIP]\nMD5=0\n", 1},
      {"empty state file, no index", "", std::nullopt, 1},
      {"empty first line, no MD5 key", "\n9000\n", "[AVV-ZIP]\nFileName=a.zip\n", 1},
      {"letter case differs", "ABC\n", "[AVV-ZIP]\nMD5=abc\n", 42},
      {"trailing blank in the state file", "abc \n", "[AVV-ZIP]\nMD5=abc\n", 42},
      {"no state file, no index", std::nullopt, std::nullopt, 42},
      {"recorded digest, no index", "abc\n", std::nullopt, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((exe_dir_ + "tavrik.conf").c_str());
    // The state file of the previous row was removed above. The index needs no such step, since
    // the check itself removes it, as asserted below.
    if (c.state) WriteFile(exe_dir_ + "tavrik.conf", *c.state);
    if (c.index) WriteFile(exe_dir_ + "avvdat.ini", *c.index);
    app_test::CapturedOutput out;
    app::TavrikUpdate program({"-h"}, exe_dir_ + "tavrik-update", out.console());
    // The child leaves with 1 from inside CheckForUpdate, or with 42 if the call returns. _exit
    // runs no destructors, so the output has to be flushed by hand before it.
    EXPECT_EXIT(
        {
          program.CheckForUpdate();
          program.Output().Flush();
          ::_exit(42);
        },
        testing::ExitedWithCode(c.status), "");
    EXPECT_EQ(out.written(), c.status == 1 ? Banner() : Banner() + kAnnouncement);
    EXPECT_FALSE(Exists(exe_dir_ + "avvdat.ini"));
    if (c.state) {
      EXPECT_EQ(ReadFile(exe_dir_ + "tavrik.conf"), *c.state);
    }
  }
}

TEST_F(TavrikUpdateTest, UnreadableStateFileEndsTheCheckBeforeTheIndexIsRemoved) {
  WriteFile(exe_dir_ + "tavrik.conf", "abc\n");
  WriteFile(exe_dir_ + "avvdat.ini", "[AVV-ZIP]\nMD5=abc\n");
  app_test::OpenToEveryone(dir_.path());
  ASSERT_EQ(::chmod((exe_dir_ + "tavrik.conf").c_str(), 0200), 0);
  app_test::ScopedUnprivileged unprivileged;
  app::TavrikUpdate& program = Program();
  ExpectError([&] { program.CheckForUpdate(); }, "EInOutError", "File not open");
  // The index is still there, so the state file is read before the index is removed.
  EXPECT_TRUE(Exists(exe_dir_ + "avvdat.ini"));
}

TEST_F(TavrikUpdateTest, FileNameWithASlashIsRefusedBeforeAnythingIsTouched) {
  ASSERT_EQ(::mkdir((exe_dir_ + "sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((work_dir_ + "/sub").c_str(), 0755), 0);
  WriteFile(exe_dir_ + "sub/sig.zip", "exe");
  WriteFile(work_dir_ + "/sub/sig.zip", "work");
  WriteFile(dir_ / "sig.zip", "parent");
  WriteFile(exe_dir_ + "tavrik.conf", "old\n1\n");
  // The first two names lead to files that exist, seen from either directory, so a removal or an
  // unpacking that went ahead would change one of the files checked below.
  for (const std::string name : {"../sig.zip", "sub/sig.zip", "/etc/passwd", "sig.zip/"}) {
    SCOPED_TRACE(name);
    app::UpdateIndex index;
    index.MD5 = "new";
    index.FileName = name;
    ExpectError([&] { Program().InstallUpdate(index); }, "Exception",
                "Refusing to install \"" + name + "\": the archive name holds a \"/\"");
  }
  // All four runs share this output, and none of them printed anything.
  EXPECT_EQ(out_.text(), "");
  EXPECT_EQ(ReadFile(exe_dir_ + "sub/sig.zip"), "exe");
  EXPECT_EQ(ReadFile(work_dir_ + "/sub/sig.zip"), "work");
  EXPECT_EQ(ReadFile(dir_ / "sig.zip"), "parent");
  EXPECT_EQ(ReadFile(exe_dir_ + "tavrik.conf"), "old\n1\n");
}

TEST_F(TavrikUpdateTest, StaleArchiveIsNeverUnpacked) {
  WriteFile(work_dir_ + "/sig.zip", "archive of an earlier run");
  WriteFile(exe_dir_ + "sig.zip", "stale copy");
  WriteFile(exe_dir_ + "tavrik.conf", "old\n1\n");
  app::UpdateIndex index;
  index.MD5 = "new";
  index.FileName = "sig.zip";
  // Both old copies are removed first. The download then fails, so there is no archive to open,
  // and the recorded state stays as it was.
  ExpectError([&] { Program().InstallUpdate(index); }, "EFOpenError",
              "Unable to open file \"sig.zip\"");
  EXPECT_EQ(out_.text(), "");
  EXPECT_FALSE(Exists(work_dir_ + "/sig.zip"));
  EXPECT_FALSE(Exists(exe_dir_ + "sig.zip"));
  EXPECT_EQ(ReadFile(exe_dir_ + "tavrik.conf"), "old\n1\n");
}

TEST_F(TavrikUpdateTest, StaleArchiveThatCannotBeRemovedIsNotUnpackedEither) {
  WriteFile(work_dir_ + "/sig.zip", "archive of an earlier run");
  WriteFile(exe_dir_ + "tavrik.conf", "old\n1\n");
  app_test::OpenToEveryone(dir_.path());
  // Removing a file needs write permission on its directory, not on the file, so the old archive
  // cannot be taken away.
  ASSERT_EQ(::chmod(work_dir_.c_str(), 0555), 0);
  app_test::ScopedUnprivileged unprivileged;
  app::UpdateIndex index;
  index.MD5 = "new";
  index.FileName = "sig.zip";
  // The same error as for a missing archive, although the file is still there: a leftover must not
  // stand in for a failed download.
  ExpectError([&] { Program().InstallUpdate(index); }, "EFOpenError",
              "Unable to open file \"sig.zip\"");
  EXPECT_EQ(out_.text(), "");
  EXPECT_TRUE(Exists(work_dir_ + "/sig.zip"));
  EXPECT_EQ(ReadFile(exe_dir_ + "tavrik.conf"), "old\n1\n");
}

TEST_F(TavrikUpdateTest, EmptyFileNameRemovesNoDirectory) {
  app::UpdateIndex index;
  // An empty name joined to a directory path gives the directory itself, which the removal of old
  // copies must leave alone.
  ExpectError([&] { Program().InstallUpdate(index); }, "EZipError",
              "No archive filename for examine operation.");
  EXPECT_TRUE(Exists(exe_dir_));
  EXPECT_TRUE(Exists(work_dir_));
}

TEST_F(TavrikUpdateTest, ErrorInTheUpdateProcedureSkipsTheOptionCheck) {
  // Had the option check run, it would have added a refusal of "x" to the output.
  app::TavrikUpdate& program = Program({"-x", "-h"});
  program.RunUntilStopped();
  EXPECT_EQ(program.ExitStatus(), 0);
  const std::string text = out_.text();
  const std::string head = Banner() + kAnnouncement + "Exception at ";
  ASSERT_EQ(text.substr(0, head.size()), head);
  // Skips the 16 digits of the address, which differ between builds and runs.
  EXPECT_EQ(text.substr(head.size() + 16),
            ": EZipError:\nNo archive filename for examine operation.\n");
}

}  // namespace
