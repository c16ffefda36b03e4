// The shipped executable, run as a real process. Its base URL names a host
// that never resolves, so every fetch fails at once and these runs cover
// the paths that need no server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "app/tavrik_update.h"
#include "support/error_checks.h"
#include "support/files.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/test_config.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::RunProcess;
using testing_support::WriteFile;

const std::string kBanner = std::string(app::kBanner) + "\n";
constexpr const char* kAnnouncement = "An update is available, downloading, please be patient\n";

class ProgramTest : public testing::Test {
 protected:
  // Copies the program into `dir` (it writes beside itself) and returns its path.
  std::string Install(const std::string& dir) {
    std::filesystem::create_directories(dir);
    std::string path = dir + "/tavrik-update";
    std::filesystem::copy_file(testing_support::kShippedProgram, path);
    return path;
  }
  testing_support::ProcessResult Run(const std::string& program,
                                     const std::vector<std::string>& args = {}) {
    testing_support::ProcessOptions options;
    options.cwd = work_;
    options.timeout_seconds = 30;
    return RunProcess(program, args, options);
  }

  testing_support::ScratchDir dir_;
  std::string work_ = dir_ / "work";
  bool made_work_ = std::filesystem::create_directory(work_);
};

TEST_F(ProgramTest, FailedFetchesEndWithTheErrorReportAndStatusZero) {
  const std::string program = Install(dir_ / "bin");
  // Bad options are not looked at once the update procedure has failed.
  const auto result = Run(program, {"-x", "--help"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(testing_support::MaskAddresses(result.out),
            kBanner + kAnnouncement +
                "Exception at ADDRESS: EZipError:\nNo archive filename for examine operation.\n");
  EXPECT_FALSE(Exists(dir_ / "bin/tavrik.conf"));
  EXPECT_FALSE(Exists(dir_ / "bin/avvdat.ini"));
}

TEST_F(ProgramTest, LeftoverArchiveInTheWorkingDirectoryIsRemovedNotUnpacked) {
  const std::string program = Install(dir_ / "bin");
  WriteFile(dir_ / "bin/avvdat.ini", "[AVV-ZIP]\nMD5=new\nFileName=sig.zip\nFilePath=/p/\n");
  WriteFile(dir_ / "bin/tavrik.conf", "old\n1\n");
  WriteFile(dir_ / "bin/sig.zip", "stale");
  WriteFile(work_ + "/sig.zip", "stale");
  const auto result = Run(program);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(testing_support::MaskAddresses(result.out),
            kBanner + kAnnouncement +
                "Exception at ADDRESS: EFOpenError:\nUnable to open file \"sig.zip\".\n");
  EXPECT_FALSE(Exists(work_ + "/sig.zip"));
  EXPECT_FALSE(Exists(dir_ / "bin/sig.zip"));
  EXPECT_EQ(ReadFile(dir_ / "bin/tavrik.conf"), "old\n1\n");
}

TEST_F(ProgramTest, StartedThroughALinkItWorksBesideTheRealFile) {
  // The real file lies deeper than 255 bytes, so a cut path would point
  // somewhere else.
  std::string deep = dir_ / "real";
  while (deep.size() < 300) deep += "/directory-name-of-some-length";
  const std::string program = Install(deep);
  ASSERT_EQ(::mkdir((dir_ / "links").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(program.c_str(), (dir_ / "links/tavrik-update").c_str()), 0);

  // The recorded digest equals the one in the index beside the real file:
  // nothing is new there. Files beside the link would announce an update.
  WriteFile(deep + "/tavrik.conf", "abc\n1\n");
  WriteFile(deep + "/avvdat.ini", "[AVV-ZIP]\nMD5=abc\n");
  WriteFile(dir_ / "links/avvdat.ini", "[AVV-ZIP]\nMD5=other\n");
  const auto result = Run(dir_ / "links/tavrik-update", {"-h"});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.out, kBanner);
  EXPECT_EQ(result.err, "");
  EXPECT_FALSE(Exists(deep + "/avvdat.ini"));
  EXPECT_TRUE(Exists(dir_ / "links/avvdat.ini"));
  EXPECT_EQ(ReadFile(deep + "/tavrik.conf"), "abc\n1\n");
}

TEST_F(ProgramTest, UnwritableOutputEndsWithTheReportOnStandardErrorAndStatus217) {
  const std::string program = Install(dir_ / "bin");
  const auto result = Run("/bin/sh", {"-c", "exec \"$0\" >/dev/full", program});
  EXPECT_EQ(result.exit_status, 217);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(testing_support::MaskAddresses(result.err),
            "An unhandled exception occurred at $ADDRESS:\nEInOutError: Disk Full\n  $ADDRESS\n\n");
}

}  // namespace
