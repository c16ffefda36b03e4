// The health check as a monitoring system runs it: the real executable
// against real state and status files, one case per state.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "ops/defaults.h"
#include "ops/health.h"
#include "ops/run_status.h"
#include "support/files.h"
#include "support/ops_tools.h"
#include "support/process.h"
#include "support/scratch_dir.h"

namespace {

using testing_support::WriteFile;

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

// Each test puts a state file and a status file into a scratch directory, then Check runs the
// executable on them and the test compares exit status and output. The helpers take ages, not
// times, and count back from the current clock, so the expected texts can say "3h old" whenever
// the tests run.
class HealthCheckTest : public ::testing::Test {
 protected:
  HealthCheckTest() : data_(dir_ / "data"), status_(dir_ / "last-run") {
    // The check runs as another user when the tests run as root (root reads
    // every file), so that user must reach the files.
    ::chmod(dir_.path().c_str(), 0755);
    ::mkdir(data_.c_str(), 0755);
  }

  static std::int64_t Now() { return static_cast<std::int64_t>(std::time(nullptr)); }

  // Writes the two lines of the state file, digest and version, and dates the file back by age
  // seconds. The content holds no time, so the age in the expected output comes from the file's
  // own timestamp.
  void InstallSet(const std::string& version, std::int64_t age) {
    const std::string path = data_ + "/tavrik.conf";
    WriteFile(path, "5d41402abc4b2a76b9719d911017c592\n" + version + "\n");
    const time_t when = static_cast<time_t>(Now() - age);
    const timespec times[2] = {{when, 0}, {when, 0}};
    // Must follow the write, which would set the modification time to now again. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Writes the record of a run that ended age seconds ago, its time in UTC as the trailing Z says.
  // The text in more goes in unchanged after the outcome, so each line in it has to bring its own
  // newline.
  void RecordRun(const std::string& outcome, std::int64_t age, const std::string& more = "") {
    const time_t when = static_cast<time_t>(Now() - age);
    std::tm tm{};
    char text[32];
    ::gmtime_r(&when, &tm);
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    WriteFile(status_, std::string("time=") + text + "\noutcome=" + outcome + "\n" + more);
  }

  // Appends the two paths after the caller's arguments, so a lone "--run-warning" is followed by
  // "--data-dir" and not by the end of the command line. The paths are read from the members at
  // the call, so a test may point data_ elsewhere first.
  testing_support::ProcessResult Check(std::vector<std::string> args = {"-w", "2d", "-c", "7d"}) {
    args.insert(args.end(), {"--data-dir", data_, "--status-file", status_});
    testing_support::ProcessOptions options;
    if (::geteuid() == 0) options.uid = options.gid = 65534;
    return testing_support::RunProcess(testing_support::kHealthCheck, args, options);
  }

  // Declared before the two paths because members are initialised in declaration order and both
  // paths are built from it.
  testing_support::ScratchDir dir_;
  std::string data_;
  std::string status_;
};

// The line without the numbers of its performance data, which move with the
// clock; those are checked by form.
std::string Text(const std::string& out) {
  // The first newline has to be the last character, which rules out a second line or a missing
  // newline in any output that is not empty.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << "not one line: " << out;
  std::string line = out.substr(0, out.find('\n'));
  // A bar inside a version is printed as \x7C, so the first " | " is the one that starts the
  // performance data. A line without it is returned whole.
  const std::size_t bar = line.find(" | ");
  if (bar == std::string::npos) return line;
  // Matches, for example, "set_age=10800s;172800;604800;0", optionally followed by a last_run_age
  // entry of the same form. Either label may come first, since a set or a run can be absent.
  const std::regex perf(
      R"(^(set_age|last_run_age)=\d+s;\d+;\d+;0( (last_run_age)=\d+s;\d+;\d+;0)?$)");
  EXPECT_TRUE(std::regex_match(line.substr(bar + 3), perf)) << line;
  return line.substr(0, bar);
}

TEST_F(HealthCheckTest, ReportsEachStateWithItsStatus) {
  struct Case {
    const char* name;
    std::function<void()> set_up;
    int status;
    std::string text;
  };
  const std::string failed_more =
      "version=9001\ndetail=error report\n"
      "report=Exception at 0000555500001111: EZipError:\\nCorrupt ZIP file avvdat-1002.zip.\n";
  const Case cases[] = {
      {"never run", [] {}, 2,
       "TAVRIK_UPDATE CRITICAL - no signature set installed, no run recorded"},
      {"all fine",
       [this] {
         InstallSet("9001", 3 * kHour);
         RecordRun("nothing-new", kHour);
       },
       0, "TAVRIK_UPDATE OK - version 9001, set 3h old, last run 1h ago: nothing new"},
      {"just installed",
       [this] {
         InstallSet("9002", 0);
         RecordRun("installed", 0, "version=9002\n");
       },
       0, "TAVRIK_UPDATE OK - version 9002, set 0s old, last run 0s ago: installed"},
      {"last run failed",
       [&] {
         InstallSet("9001", 3 * kHour);
         RecordRun("failed", kHour, failed_more);
       },
       1,
       "TAVRIK_UPDATE WARNING - version 9001, set 3h old, last run 1h ago: failed (error "
       "report: EZipError: Corrupt ZIP file avvdat-1002.zip.)"},
      {"killed",
       [this] {
         InstallSet("9001", 3 * kHour);
         RecordRun("failed", kHour, "detail=killed by signal 9 (Killed)\n");
       },
       1,
       "TAVRIK_UPDATE WARNING - version 9001, set 3h old, last run 1h ago: failed (killed by "
       "signal 9 (Killed))"},
      {"set too old for a warning",
       [this] {
         InstallSet("9001", 3 * kDay);
         RecordRun("nothing-new", kHour);
       },
       1,
       "TAVRIK_UPDATE WARNING - version 9001, set 3d old (warning at 2d), last run 1h ago: "
       "nothing new"},
      {"set too old",
       [this] {
         InstallSet("9001", 8 * kDay + 2 * kHour);
         RecordRun("nothing-new", kHour);
       },
       2,
       "TAVRIK_UPDATE CRITICAL - version 9001, set 8d 2h old (critical at 7d), last run 1h "
       "ago: nothing new"},
      {"no run for a long time",
       [this] {
         InstallSet("9001", 9 * kDay);
         RecordRun("nothing-new", 8 * kDay);
       },
       2,
       "TAVRIK_UPDATE CRITICAL - version 9001, set 9d old (critical at 7d), last run 8d ago "
       "(critical at 7d): nothing new"},
      {"installed but no run recorded", [this] { InstallSet("9001", 3 * kHour); }, 1,
       "TAVRIK_UPDATE WARNING - version 9001, set 3h old, no run recorded"},
      {"runs fail and nothing was ever installed",
       [this] { RecordRun("failed", kHour, "detail=the index was not fetched\n"); }, 2,
       "TAVRIK_UPDATE CRITICAL - no signature set installed, last run 1h ago: failed (the index "
       "was not fetched)"},
      {"an empty state file",
       [this] {
         WriteFile(data_ + "/tavrik.conf", "");
         RecordRun("failed", kHour, "detail=error report\n");
       },
       1,
       "TAVRIK_UPDATE WARNING - state file without a version, set 0s old, last run 1h ago: "
       "failed (error report)"},
      {"a state file of one line",
       [this] {
         WriteFile(data_ + "/tavrik.conf", "5d41402abc4b2a76b9719d911017c592\n");
         RecordRun("nothing-new", kHour);
       },
       1,
       "TAVRIK_UPDATE WARNING - state file without a version, set 0s old, last run 1h ago: "
       "nothing new"},
      // What a 1 MiB index can give the state file is read, and its version cut.
      {"a state file as large as an index",
       [this] {
         InstallSet(std::string(1024 * 1024 - 34, 'v'), 3 * kHour);
         RecordRun("nothing-new", kHour);
       },
       0,
       "TAVRIK_UPDATE OK - version " + std::string(ops::kMaxVersionBytes, 'v') +
           ", set 3h old, last run 1h ago: nothing new"},
      {"a run that could not write its metrics",
       [this] {
         InstallSet("9001", 3 * kHour);
         RecordRun("installed", kHour,
                   "warning=cannot write the metrics: cannot create a file beside "
                   "/m/tavrik_update.prom: Permission denied\n");
       },
       1,
       "TAVRIK_UPDATE WARNING - version 9001, set 3h old, last run 1h ago: installed, cannot "
       "write the metrics: cannot create a file beside /m/tavrik_update.prom: Permission denied"},
      {"a version that would break the line",
       [this] {
         InstallSet("90|01\tx", 3 * kHour);
         RecordRun("nothing-new", kHour);
       },
       0, "TAVRIK_UPDATE OK - version 90\\x7C01\\x09x, set 3h old, last run 1h ago: nothing new"},
      {"a version that would act on the display",
       [this] {
         InstallSet("v\xC2\x9B[2J\x9B[m\xE2\x80\xAEok\xE2\x81\xA6\xC3\xA9", 3 * kHour);
         RecordRun("failed", kHour, "detail=\\xE2\\x80\\xA8\\x85\n");
       },
       1,
       "TAVRIK_UPDATE WARNING - version "
       "v\\xC2\\x9B[2J\\x9B[m\\xE2\\x80\\xAEok\\xE2\\x81\\xA6\xC3\xA9, "
       "set 3h old, last run 1h ago: failed (\\xE2\\x80\\xA8\\x85)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((data_ + "/tavrik.conf").c_str());
    ::unlink(status_.c_str());
    c.set_up();
    const testing_support::ProcessResult result = Check();
    EXPECT_EQ(result.exit_status, c.status) << result.out;
    EXPECT_EQ(Text(result.out), c.text);
  }
}

TEST_F(HealthCheckTest, UnreadableFilesAreUnknown) {
  const std::string conf = data_ + "/tavrik.conf";
  const std::string secret = dir_ / "secret";
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::string line;
  };
  const Case cases[] = {
      {"state file unreadable",
       [&] {
         InstallSet("9001", kHour);
         RecordRun("nothing-new", kHour);
         ::chmod(conf.c_str(), 0);
       },
       "TAVRIK_UPDATE UNKNOWN - cannot read " + conf + ": Permission denied"},
      {"status file unreadable",
       [&] {
         InstallSet("9001", kHour);
         RecordRun("nothing-new", kHour);
         ::chmod(status_.c_str(), 0);
       },
       "TAVRIK_UPDATE UNKNOWN - cannot read " + status_ + ": Permission denied"},
      {"data directory closed",
       [&] {
         InstallSet("9001", kHour);
         RecordRun("nothing-new", kHour);
         ::chmod(data_.c_str(), 0);
       },
       "TAVRIK_UPDATE UNKNOWN - cannot read " + conf + ": Permission denied"},
      {"status file damaged",
       [&] {
         InstallSet("9001", kHour);
         WriteFile(status_, "time=2026-12-25T18:20:02Z\n");
       },
       "TAVRIK_UPDATE UNKNOWN - cannot read " + status_ + ": no outcome"},
      {"status file a directory",
       [&] {
         InstallSet("9001", kHour);
         ::mkdir(status_.c_str(), 0755);
       },
       "TAVRIK_UPDATE UNKNOWN - " + status_ + " is not a regular file"},
      // The files' owner may put a link in their place; the check, run by
      // someone with more rights, must not show what it leads to.
      {"state file a link",
       [&] {
         WriteFile(secret, "secret\nSECRET\n");
         ASSERT_EQ(::symlink(secret.c_str(), conf.c_str()), 0);
         RecordRun("nothing-new", kHour);
       },
       "TAVRIK_UPDATE UNKNOWN - " + conf + " is not a regular file"},
      {"status file a link",
       [&] {
         InstallSet("9001", kHour);
         WriteFile(secret, "time=2026-12-25T18:20:02Z\noutcome=failed\ndetail=SECRET\n");
         ASSERT_EQ(::symlink(secret.c_str(), status_.c_str()), 0);
       },
       "TAVRIK_UPDATE UNKNOWN - " + status_ + " is not a regular file"},
      {"state file a named pipe",
       [&] {
         ASSERT_EQ(::mkfifo(conf.c_str(), 0644), 0);
         RecordRun("nothing-new", kHour);
       },
       "TAVRIK_UPDATE UNKNOWN - " + conf + " is not a regular file"},
      {"state file too large",
       [&] {
         WriteFile(conf, "abc\n" + std::string(1024 * 1024, 'v') + "\n");
         RecordRun("nothing-new", kHour);
       },
       "TAVRIK_UPDATE UNKNOWN - cannot read " + conf + ": File too large"},
      {"status file too large",
       [&] {
         InstallSet("9001", kHour);
         RecordRun("failed", kHour, "detail=" + std::string(64 * 1024, 'd') + "\n");
       },
       "TAVRIK_UPDATE UNKNOWN - cannot read " + status_ + ": File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(data_.c_str(), 0755);
    ::unlink(conf.c_str());
    ::unlink(status_.c_str());
    ::rmdir(status_.c_str());
    c.set_up();
    const testing_support::ProcessResult result = Check();
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.out, c.line + "\n");
    EXPECT_EQ(result.out.find("SECRET"), std::string::npos);
  }
}

// No files are written, which with good arguments would give CRITICAL and status 2. A status of 3
// therefore shows that the command line was refused. The cases cover a warning limit above its
// critical limit, an unreadable duration, a missing value, an unknown option and a stray word.
TEST_F(HealthCheckTest, BadCommandLinesAreUnknown) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-w", "8d", "-c", "7d"},
                                               {"-w", "two days"},
                                               {"--run-warning"},
                                               {"-x"},
                                               {"extra"},
                                               {"--run-warning", "3d", "--run-critical", "2d"}}) {
    SCOPED_TRACE(args[0]);
    const testing_support::ProcessResult result = Check(args);
    EXPECT_EQ(result.exit_status, 3);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the rest of the message open.
    EXPECT_EQ(result.out.rfind("TAVRIK_UPDATE UNKNOWN - ", 0), 0u) << result.out;
  }
}

// The set at 3d is below its own 5d warning, while the run at 3d is past its 2d critical limit.
// The worse of the two decides the status, and only the part that crossed a limit names it.
TEST_F(HealthCheckTest, RunThresholdsCanDifferFromTheSetThresholds) {
  InstallSet("9001", 3 * kDay);
  RecordRun("nothing-new", 3 * kDay);
  const testing_support::ProcessResult result =
      Check({"-w", "5d", "-c", "10d", "--run-warning", "1d", "--run-critical", "2d"});
  EXPECT_EQ(result.exit_status, 2);
  EXPECT_EQ(Text(result.out),
            "TAVRIK_UPDATE CRITICAL - version 9001, set 3d old, last run 3d ago (critical at "
            "2d): nothing new");
}

// Without --run-warning and --run-critical the last run's age turns where
// the set's does.
TEST_F(HealthCheckTest, RunThresholdsDefaultToTheSetThresholds) {
  InstallSet("9001", kHour);
  struct Case {
    std::int64_t run_age;
    int status;
    std::string text;
  };
  for (const Case& c :
       {Case{kDay + kHour, 1,
             "TAVRIK_UPDATE WARNING - version 9001, set 1h old, last run 1d 1h ago (warning at "
             "1d): nothing new"},
        Case{4 * kDay + kHour, 2,
             "TAVRIK_UPDATE CRITICAL - version 9001, set 1h old, last run 4d 1h ago (critical at "
             "4d): nothing new"}}) {
    SCOPED_TRACE(c.text);
    // Replaces the record of the round before, while the set stays one hour old, so the change in
    // status comes from the run's age alone.
    RecordRun("nothing-new", c.run_age);
    const testing_support::ProcessResult result = Check({"-w", "1d", "-c", "4d"});
    EXPECT_EQ(result.exit_status, c.status);
    EXPECT_EQ(Text(result.out), c.text);
  }
}

// A data directory that is not there (a wrong -d, a removed package) says
// nothing of the host's signatures: the check names it instead of reporting
// a host that never installed a set.
TEST_F(HealthCheckTest, AMissingDataDirectoryIsUnknownAndNamed) {
  RecordRun("nothing-new", kHour);
  WriteFile(dir_ / "a-file", "5d41402abc4b2a76b9719d911017c592\n9001\n");
  struct Case {
    std::string data_dir;
    std::string line;
  };
  for (const Case& c : {
           Case{dir_ / "missing", "TAVRIK_UPDATE UNKNOWN - no data directory " + dir_ / "missing"},
           Case{dir_ / "a-file/data",
                "TAVRIK_UPDATE UNKNOWN - no data directory " + dir_ / "a-file/data"},
           Case{dir_ / "a-file",
                "TAVRIK_UPDATE UNKNOWN - " + dir_ / "a-file" + " is not a directory"},
       }) {
    SCOPED_TRACE(c.data_dir);
    data_ = c.data_dir;
    const testing_support::ProcessResult result = Check();
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.out, c.line + "\n");
  }
}

TEST_F(HealthCheckTest, VersionPrintsThePackagesVersion) {
  for (const char* option : {"--version", "-V"}) {
    const testing_support::ProcessResult result = Check({option});
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.out, "check_tavrik_update " + std::string(ops::PackageVersion()) + "\n");
  }
}

}  // namespace
