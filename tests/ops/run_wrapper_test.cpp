// The run wrapper around the real program against a loopback HTTPS server:
// each way a run can end, what the service manager and the journal get, and
// what the status file records.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/tavrik_update.h"
#include "e2e/program_fixture.h"
#include "ops/defaults.h"
#include "ops/metrics.h"
#include "ops/run_status.h"
#include "reliability/full_disk.h"
#include "support/files.h"
#include "support/ops_tools.h"
#include "support/process.h"
#include "support/prometheus_tools.h"
#include "support/zip_builder.h"

namespace {

using testing_support::Exists;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::ReplyEnd;
using testing_support::WriteFile;

// The exit status expected for a failed run. A status file that cannot be written and a bad
// command line have statuses of their own, 73 and 64.
constexpr int kTempFail = 75;
constexpr const char* kName = "avvdat-1001.zip";

// Builds a ZIP archive with a single member whose content names the version, so a test can tell
// from the installed file which archive it came from.
std::string SampleArchive(const std::string& version) {
  testing_support::ZipArchive archive;
  testing_support::ZipMember member;
  member.name = "avvscan.dat";
  member.content = "signatures " + version + "\n";
  // The mode is octal: a regular file with permissions 0644.
  member.external_attributes = testing_support::UnixAttributes(0100644);
  archive.members.push_back(member);
  return testing_support::BuildZip(archive);
}

// The pid of the process whose executable is `path` and whose parent is
// `parent` (any parent when 0), waiting up to ten seconds for it to appear.
std::optional<pid_t> FindProcess(const std::string& path, pid_t parent = 0) {
  // The exe link in /proc holds the resolved path, so the wanted path must be resolved too, or a
  // symbolic link in it would prevent a match. canonical throws when the file does not exist.
  const std::string wanted = std::filesystem::canonical(path).string();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // /proc also holds entries that are not processes; only names made of digits are pids, and
      // stol below relies on that.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      // With an error code, a process that has ended meanwhile or whose link may not be read is
      // skipped instead of ending the search with an exception.
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
      if (ec || exe.string() != wanted) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (parent != 0) {
        std::string stat;
        try {
          // The process can end between reading the link and reading this file, which then counts
          // as no match.
          stat = ReadFile(entry.path() / "stat");
        } catch (const std::exception&) {
          continue;
        }
        // "pid (comm) state ppid ...": comm may hold blanks, so count from ")".
        const std::size_t close = stat.rfind(')');
        // After ")" come a blank, the one-letter state and another blank, so the parent's pid
        // starts four characters on. In "12 (a b) S 7 1" the ")" is at 7 and the "7" at 11.
        // Searching from the end copes with a ")" inside comm.
        if (close == std::string::npos || std::stol(stat.substr(close + 4)) != parent) continue;
      }
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Runs the wrapper around the program in the tree that ProgramTest sets up. A test publishes an
// archive or a broken reply first, then runs the wrapper, then reads the status file, which the
// next run replaces.
class RunWrapperTest : public e2e::ProgramTest {
 protected:
  std::string StatusFile() const { return Root() + "/last-run"; }

  std::vector<std::string> Arguments(const std::vector<std::string>& options = {}) const {
    // The metrics stay in the test's tree, whatever this machine has.
    std::vector<std::string> args = {"--status-file", StatusFile(),    "--data-dir",
                                     ExeDir(),        "--metrics-dir", Root()};
    // The test's options come after the defaults, so a second --metrics-dir takes the place of the
    // first. The "--" ends the wrapper's options, and what follows is the program to run.
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {"--", ExePath()});
    return args;
  }

  ProcessResult RunWrapper(const std::vector<std::string>& options = {},
                           testing_support::ProcessOptions process = {}) {
    return RunVia(testing_support::kRunWrapper, Arguments(options), std::move(process));
  }

  // Runs the wrapper with both outputs on one file that $JOURNAL_STREAM
  // names, as systemd starts a service; returns what the file received.
  std::string RunOnJournal(int& exit_status) {
    const std::string log = Root() + "/journal";
    // The file must exist before stat, since its device and inode go into the environment.
    // Emptying it also means that a second call returns only its own lines.
    WriteFile(log, "");
    struct stat st {};
    EXPECT_EQ(::stat(log.c_str(), &st), 0);
    testing_support::ProcessOptions process;
    // systemd gives this variable as device and inode, joined by a colon. The wrapper can compare
    // them with its own output to learn that it writes to the journal.
    process.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    // The shell receives the wrapper as $0 and its arguments as "$@", so they need no quoting. The
    // exec replaces the shell, so the exit status is the wrapper's own. The log's path stands in
    // single quotes and must not contain one.
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >>'" + log + "' 2>&1",
                                     testing_support::kRunWrapper};
    for (const std::string& arg : Arguments()) args.push_back(arg);
    const ProcessResult result = RunVia("/bin/sh", args, process);
    exit_status = result.exit_status;
    std::string written = ReadFile(log);
    // Error output goes to the log here and not into the result, so reports of the sanitizers have
    // to be looked for in the file.
    for (const char* marker : {"Sanitizer", "runtime error: "}) {
      EXPECT_EQ(written.find(marker), std::string::npos) << written;
    }
    return written;
  }

  ops::RunStatus Status() {
    const ops::ParsedRunStatus parsed = ops::ParseRunStatus(ReadFile(StatusFile()));
    EXPECT_TRUE(parsed.status) << parsed.error;
    // A record that does not parse has already failed the test above; the default value merely
    // lets the caller go on without reading an empty optional.
    return parsed.status.value_or(ops::RunStatus{});
  }

  void PublishSample(const std::string& md5 = "11111111111111111111111111111111",
                     const std::string& version = "1001") {
    // The archive keeps the name kName whatever version is given; the version shows only in the
    // index and in the archive's content.
    Publish(md5, version, kName, "/current/", SampleArchive(version));
  }
};

TEST_F(RunWrapperTest, AnInstallationSucceedsWithTheOutputUnchanged) {
  PublishSample();
  const ProcessResult result = RunWrapper();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, InstalledLines());
  EXPECT_EQ(result.err, "");
  const ops::RunStatus status = Status();
  EXPECT_EQ(status.outcome, ops::Outcome::kInstalled);
  EXPECT_EQ(status.version, "1001");
  EXPECT_EQ(status.detail, "");
  // The recorded time comes from the wrapper's clock at the run, so it can only be compared with a
  // margin, here a minute either way.
  EXPECT_LE(std::abs(status.time - static_cast<std::int64_t>(std::time(nullptr))), 60);
  EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "signatures 1001\n");
}

TEST_F(RunWrapperTest, NothingNewSucceeds) {
  PublishSample();
  // The first run installs the set; the second meets the same publication and so has nothing to
  // install.
  ASSERT_EQ(RunWrapper().exit_status, 0);
  const ProcessResult result = RunWrapper();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, std::string(app::kBanner) + "\nUpdate checked!\n");
  const ops::RunStatus status = Status();
  EXPECT_EQ(status.outcome, ops::Outcome::kNothingNew);
  EXPECT_EQ(status.version, "1001");
}

// Each case sets up its own fault and then expects the same things: the status for a failed run,
// the report at the end of the output, one line of error output and a record with the report in
// it.
TEST_F(RunWrapperTest, FailedRunsEndWith75AndRecordWhy) {
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::string report;  // the report's lines, address masked
    std::optional<std::string> version;
  };
  const Case cases[] = {
      {"corrupt archive",
       [this] {
         Publish("22222222222222222222222222222222", "1002", kName, "/current/",
                 "<html>not an archive</html>");
       },
       e2e::RaisedReport("EZipError", std::string("Corrupt ZIP file ") + kName + "."),
       std::nullopt},
      // Last: the server stays stopped.
      {"index fetch failed", [this] { StopServer(); },
       e2e::RaisedReport("EZipError", "No archive filename for examine operation."), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up();
    const ProcessResult result = RunWrapper();
    EXPECT_EQ(result.exit_status, kTempFail);
    const std::string out = e2e::MaskAddresses(result.out);
    // Without this check, the subtraction in the next line would wrap around for an output shorter
    // than the report.
    ASSERT_GE(out.size(), c.report.size());
    EXPECT_EQ(out.substr(out.size() - c.report.size()), c.report) << out;
    EXPECT_EQ(result.err, "tavrik-update-run: the run failed: error report\n");
    const ops::RunStatus status = Status();
    EXPECT_EQ(status.outcome, ops::Outcome::kFailed);
    EXPECT_EQ(status.detail, "error report");
    // The recorded report has no line feed at its end, while the expected text ends with one. The
    // addresses differ from run to run, so they are masked on both sides of the comparison.
    EXPECT_EQ(e2e::MaskAddresses(status.report) + "\n", c.report);
    // No run in this test installs anything, so no version is recorded. The 1002 that the first
    // case offers must not appear.
    EXPECT_EQ(status.version, c.version);
  }
}

TEST_F(RunWrapperTest, OnTheJournalTheReportIsAtPriorityErr) {
  PublishSample();
  int status = -1;
  // The prefix gives each line its syslog priority: 6 is informational, 3 is an error.
  EXPECT_EQ(RunOnJournal(status),
            "<6>" + std::string(app::kBanner) +
                "\n<6>Update checked!\n<6>An update is available, downloading, please be "
                "patient\n<6>Update downloaded\n<6>Unpacking ok\n");
  EXPECT_EQ(status, 0);
  // The index has to change, or the second run would find nothing new and never reach the archive.
  Publish("22222222222222222222222222222222", "1002", kName, "/current/", "not an archive");
  const std::string journal = e2e::MaskAddresses(RunOnJournal(status));
  EXPECT_EQ(status, kTempFail);
  // The lines before the report keep priority 6. From the head of the report on, each line has 3,
  // and so does the wrapper's own message.
  EXPECT_EQ(journal, "<6>" + std::string(app::kBanner) +
                         "\n<6>Update checked!\n<6>An update is available, downloading, please "
                         "be patient\n<6>Update downloaded\n<3>Exception at ADDRESS: "
                         "EZipError:\n<3>Corrupt ZIP file avvdat-1001.zip.\n<3>tavrik-update-run: "
                         "the run failed: error report\n");
}

TEST_F(RunWrapperTest, AFullDiskFailsTheRun) {
  reliability::FullDisk disk;
  if (!disk.IsTmpfs())
    GTEST_SKIP() << "needs a small file system of its own (root): " << disk.Reason();
  PublishSample();
  disk.Fill();
  testing_support::ProcessOptions process;
  // Only the working directory is on the full disk. The status file stays in the test's tree, so
  // the failure can still be recorded.
  process.cwd = disk.dir();  // the downloaded archive has no room
  const ProcessResult result = RunWrapper({}, process);
  EXPECT_EQ(result.exit_status, kTempFail) << result.out << result.err;
  EXPECT_NE(
      e2e::MaskAddresses(result.out).find(e2e::RaisedReport("EWriteError", "Stream write error.")),
      std::string::npos)
      << result.out;
  const ops::RunStatus status = Status();
  EXPECT_EQ(status.outcome, ops::Outcome::kFailed);
  EXPECT_EQ(status.detail, "error report");
  // The download failed before anything was installed, so the program's data directory must not
  // have gained this file.
  EXPECT_FALSE(Exists(ExeDir() + "tavrik.conf"));
}

TEST_F(RunWrapperTest, AProgramKilledByASignalFailsTheRun) {
  // The index request is never answered, so the program waits until killed.
  Reply stall;
  stall.end = ReplyEnd::kStall;
  stall.stall = std::chrono::seconds(60);
  ServeReply(std::string(e2e::kServerBase) + "/avvdat.ini", stall);
  // RunWrapper returns only when the wrapper has ended, so it needs a thread of its own while this
  // one looks for the program and kills it. If an assertion leaves the test early, the destructor
  // of the future still waits for that run.
  auto run = std::async(std::launch::async, [this] { return RunWrapper(); });
  const std::optional<pid_t> program = FindProcess(ExePath());
  ASSERT_TRUE(program) << "the program did not start";
  // The signal goes to the program and not to the wrapper, which must live on to see how its child
  // ended.
  ASSERT_EQ(::kill(*program, SIGKILL), 0);
  const ProcessResult result = run.get();
  EXPECT_EQ(result.exit_status, kTempFail);
  EXPECT_EQ(result.err, "tavrik-update-run: the run failed: killed by signal 9 (Killed)\n");
  const ops::RunStatus status = Status();
  EXPECT_EQ(status.outcome, ops::Outcome::kFailed);
  EXPECT_EQ(status.detail, "killed by signal 9 (Killed)");
}

TEST_F(RunWrapperTest, AStopOfTheServiceReachesTheProgramAndIsRecorded) {
  Reply stall;
  stall.end = ReplyEnd::kStall;
  stall.stall = std::chrono::seconds(60);
  ServeReply(std::string(e2e::kServerBase) + "/avvdat.ini", stall);
  auto run = std::async(std::launch::async, [this] { return RunWrapper(); });
  // Once the program runs, the wrapper has its signal handling in place.
  ASSERT_TRUE(FindProcess(ExePath())) << "the program did not start";
  // Every test runs the same wrapper file, so the search is limited to children of this process;
  // otherwise a wrapper of a test running in parallel could be hit.
  const std::optional<pid_t> wrapper = FindProcess(testing_support::kRunWrapper, ::getpid());
  ASSERT_TRUE(wrapper);
  ASSERT_EQ(::kill(*wrapper, SIGTERM), 0);
  const ProcessResult result = run.get();
  EXPECT_EQ(result.exit_status, kTempFail);
  // The signal was sent to the wrapper, yet the record says that the program was killed by it. So
  // the wrapper passes it on, waits for the program and still writes the status file.
  EXPECT_EQ(Status().detail, "killed by signal 15 (Terminated)");
}

TEST_F(RunWrapperTest, AnErrorOutsideTheRunAndAMissingProgramFailTheRun) {
  const std::string script = Root() + "/unhandled.sh";
  WriteFile(script,
            "#!/bin/sh\necho banner\necho 'An unhandled exception occurred at "
            "$0000555500001111:' >&2\necho 'EAccessViolation: Access violation' >&2\nexit 217\n");
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);
  struct Case {
    std::string program;
    std::string detail;
    std::string report;
  };
  for (const Case& c :
       {Case{script, "exit status 217: error outside the update run",
             "An unhandled exception occurred at $0000555500001111:\nEAccessViolation: Access "
             "violation"},
        Case{Root() + "/missing", "cannot start " + Root() + "/missing: No such file or directory",
             ""}}) {
    SCOPED_TRACE(c.program);
    const ProcessResult result = testing_support::RunProcess(
        testing_support::kRunWrapper, {"--status-file", StatusFile(), "--data-dir", ExeDir(),
                                       "--metrics-dir", Root(), c.program});
    EXPECT_EQ(result.exit_status, kTempFail);
    // Searched for and not compared whole, because the error output of the script comes through
    // the wrapper as well.
    EXPECT_NE(result.err.find("tavrik-update-run: the run failed: " + c.detail + "\n"),
              std::string::npos)
        << result.err;
    const ops::RunStatus status = Status();
    EXPECT_EQ(status.outcome, ops::Outcome::kFailed);
    EXPECT_EQ(status.detail, c.detail);
    EXPECT_EQ(status.report, c.report);
  }
}

TEST_F(RunWrapperTest, ASuccessfulRunPrunesOldArchivesInTheWorkingDirectory) {
  const std::string old_archive = WorkDir() + "/avvdat-0999.zip";
  WriteFile(old_archive, "old");
  // Ten days is 864000 seconds, well beyond the three days given to --prune-after.
  const time_t old = std::time(nullptr) - 10 * 86400;
  // The first entry is the access time and the second the modification time; both are set back, so
  // the file is old by either.
  const timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_archive.c_str(), times, 0), 0);
  // A failed run prunes nothing.
  Publish("22222222222222222222222222222222", "1000", kName, "/current/", "not an archive");
  const std::vector<std::string> prune = {"--cache-dir", WorkDir(), "--prune-after", "3d"};
  // The program runs in the cache directory, wherever the wrapper starts.
  testing_support::ProcessOptions elsewhere;
  // The wrapper starts in another directory, so the archive can only reach the cache directory if
  // the wrapper changes there before it starts the program.
  elsewhere.cwd = TempDirPath();
  EXPECT_EQ(RunWrapper(prune, elsewhere).exit_status, kTempFail);
  // The old archive was past its age in this run too, so only the failure kept it.
  EXPECT_TRUE(Exists(old_archive));
  PublishSample();
  const ProcessResult result = RunWrapper(prune, elsewhere);
  EXPECT_EQ(result.exit_status, 0);
  // One removal is reported: the archive just downloaded lies in the same directory but is too
  // young.
  EXPECT_EQ(result.err, "tavrik-update-run: removed the old archive avvdat-0999.zip\n");
  EXPECT_FALSE(Exists(old_archive));
  EXPECT_TRUE(Exists(WorkDir() + "/" + kName));
  EXPECT_FALSE(Exists(TempDirPath() + "/" + kName));
}

TEST_F(RunWrapperTest, ACacheDirectoryThatCannotBeEnteredFailsTheRun) {
  const std::string missing = Root() + "/no-cache";
  const ProcessResult result = RunWrapper({"--cache-dir", missing});
  EXPECT_EQ(result.exit_status, kTempFail);
  // Not even the banner appears, so the program was never started.
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(Status().detail, "cannot enter " + missing + ": No such file or directory");
}

// The installation itself succeeds and its output is complete, but a run without a record must not
// pass for a success, so the exit status is neither 0 nor the one of a failed run.
TEST_F(RunWrapperTest, AStatusFileThatCannotBeWrittenFailsTheUnit) {
  PublishSample();
  const std::string missing = Root() + "/no-such-dir/last-run";
  const ProcessResult result = RunVia(
      testing_support::kRunWrapper,
      {"--status-file", missing, "--data-dir", ExeDir(), "--metrics-dir", Root(), ExePath()});
  EXPECT_EQ(result.exit_status, 73);
  EXPECT_EQ(result.out, InstalledLines());
  EXPECT_EQ(result.err,
            "tavrik-update-run: cannot record the outcome: cannot create a file beside " + missing +
                ": No such file or directory\n");
}

// Writes `script` into `dir` as the program's stand-in and returns the
// wrapper's arguments that run it, with the wrapper's files in `dir` too.
std::vector<std::string> StandIn(const testing_support::ScratchDir& dir,
                                 const std::string& script) {
  const std::string path = dir / "program.sh";
  WriteFile(path, "#!/bin/sh\n" + script);
  // An ASSERT cannot be used in a function that returns a value, so a failure here is noted and
  // the function goes on.
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return {"--status-file", dir / "last-run", "--data-dir", dir.path(),
          "--metrics-dir", dir.path(),       path};
}

TEST(RunWrapperRelay, AnyBytesPassThroughUnchangedAndOnTheJournalEachLineGetsOnePrefix) {
  testing_support::ScratchDir dir;
  // NUL and control bytes, a line longer than any buffer, no LF at the end.
  const std::vector<std::string> args =
      StandIn(dir,
              "printf 'a\\000b\\033[0m\\r\\n'\nhead -c 10000 /dev/zero | tr '\\0' x\n"
              "printf '\\nUpdate checked!\\nlast'\nexit 1\n");
  // The length 9 is given because the text holds a NUL, at which a plain C string would end: a,
  // NUL, b, ESC, "[0m", CR and LF.
  const std::string lines =
      std::string("a\0b\x1B[0m\r\n", 9) + std::string(10000, 'x') + "\nUpdate checked!\nlast";
  ProcessResult result = testing_support::RunProcess(testing_support::kRunWrapper, args);
  // The script ends with status 1 after printing "Update checked!", which counts as nothing new,
  // so the wrapper reports success.
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // Compared whole, but not printed whole: the long line would flood the log.
  EXPECT_TRUE(result.out == lines) << result.out.size() << " bytes, not " << lines.size();

  const std::string log = dir / "journal";
  WriteFile(log, "");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  testing_support::ProcessOptions process;
  process.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  // Only standard output goes to the journal file here; error output still comes back in the
  // result for the failure message.
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >>'" + log + "'",
                                    testing_support::kRunWrapper};
  shell.insert(shell.end(), args.begin(), args.end());
  result = testing_support::RunProcess("/bin/sh", shell, process);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::string journal = ReadFile(log);
  // The long line gets a single prefix at its start, however many pieces it arrives in. The last
  // line gains a line feed, which the run without a journal did not add.
  const std::string expected = "<6>" + std::string("a\0b\x1B[0m\r\n", 9) + "<6>" +
                               std::string(10000, 'x') + "\n<6>Update checked!\n<6>last\n";
  EXPECT_TRUE(journal == expected) << journal.substr(0, 200);
}

TEST(RunWrapperUsage, BadCommandLinesEndWith64) {
  // Covers no program at all, an option without its value, a bad duration, pruning without a cache
  // directory, empty values and an unknown option. Only the first entry spells out its type, from
  // which the type of the whole list is deduced.
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--status-file"},
                                               {"--prune-after", "soon", "/bin/true"},
                                               {"--prune-after", "3d", "/bin/true"},
                                               {"--cache-dir=", "/bin/true"},
                                               {"--unknown", "/bin/true"},
                                               {"--status-file="}}) {
    const ProcessResult result = testing_support::RunProcess(testing_support::kRunWrapper, args);
    EXPECT_EQ(result.exit_status, 64);
    EXPECT_NE(result.err.find("Usage: tavrik-update-run"), std::string::npos);
  }
}

// The program's lines as it prints them, through a terminal.

TEST_F(RunWrapperTest, ProgressLinesArriveWhileTheArchiveIsStillDownloading) {
  PublishSample();
  // The archive's headers and its first bytes, then nothing until the end.
  Reply held;
  // The header promises 100000 bytes but only four follow, so the program keeps waiting for the
  // rest.
  held.pieces.push_back({"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nPK\x03\x04"});
  held.end = ReplyEnd::kStall;
  // Longer than the sixty seconds that the test waits for the output, so the download cannot end
  // by itself before the lines are checked.
  held.stall = std::chrono::seconds(120);
  // Replaces only the archive that PublishSample set up; the index stays, so the program gets as
  // far as downloading.
  ServeReply(std::string(e2e::kServerBase) + "/current/" + kName, held);
  testing_support::RunningProcess run = StartVia(testing_support::kRunWrapper, Arguments());
  EXPECT_TRUE(run.WaitForOutput(CheckedLines(), std::chrono::seconds(60))) << run.out();
  EXPECT_EQ(run.out(), CheckedLines());
  // Shows that the lines were passed on during the run and not merely flushed when the program
  // ended.
  EXPECT_FALSE(run.Ended());
  StopServer();  // the archive ends short
  const ProcessResult result = run.Finish();
  EXPECT_EQ(result.exit_status, kTempFail) << result.out << result.err;
  EXPECT_EQ(result.out.substr(0, CheckedLines().size()), CheckedLines());
}

TEST(RunWrapperRelay, ManyLinesPrintedRightBeforeTheProgramEndsAllArrive) {
  testing_support::ScratchDir dir;
  std::string lines;
  // Each line has 19 bytes, so this comes to about 1.9 million, far more than a terminal or a pipe
  // holds. The wrapper must keep reading after the program has ended until nothing is left.
  for (int i = 0; i < 100000; ++i) lines += "a line of progress\n";
  lines += "Update checked!\n";
  const ProcessResult result = testing_support::RunProcess(
      testing_support::kRunWrapper,
      StandIn(dir, "yes 'a line of progress' | head -n 100000\necho 'Update checked!'\nexit 1\n"));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.out.size(), lines.size());
  EXPECT_TRUE(result.out == lines) << "the output differs";
}

// The program's output goes through a terminal so that its lines come out one by one, while its
// error output stays a channel of its own and can be told apart.
TEST(RunWrapperRelay, TheProgramsOutputIsATerminalAndItsErrorOutputStaysAPipe) {
  testing_support::ScratchDir dir;
  // The stat command inherits the script's error output, so its own descriptor 2 shows what the
  // wrapper connected; -L follows the link to the pipe itself.
  const ProcessResult result = testing_support::RunProcess(
      testing_support::kRunWrapper,
      StandIn(dir,
              "[ -t 1 ] && echo 'out: terminal'\necho \"err: $(stat -L -c %F /proc/self/fd/2)\"\n"
              "echo 'Update checked!'\nexit 1\n"));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, "out: terminal\nerr: fifo\nUpdate checked!\n");
}

// The arguments of unshare that run `script` with sh in a mount namespace of
// its own (changes to the mounts stay there), with `args` as "$@".
std::vector<std::string> InPrivateMounts(const std::string& script,
                                         const std::vector<std::string>& args) {
  // The "sh" after the script becomes $0, so that the first of args is $1. Without it, the first
  // argument would be missing from "$@".
  std::vector<std::string> command = {"--mount", "/bin/sh", "-c", script, "sh"};
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

TEST_F(RunWrapperTest, WithoutAPseudoTerminalAPipeServesAndAWarningSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  PublishSample();
  // Opening /dev/null where the terminal multiplexer should be succeeds, but
  // the first terminal call on it fails.
  std::vector<std::string> wrapper = Arguments();
  // The wrapper itself becomes the first word of "$@", which the script runs once the mount is in
  // place.
  wrapper.insert(wrapper.begin(), testing_support::kRunWrapper);
  const ProcessResult result =
      RunVia("/usr/bin/unshare",
             InPrivateMounts("mount --bind /dev/null /dev/ptmx && exec \"$@\"", wrapper));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, InstalledLines());
  // The text between head and tail is the system's reason. It is not compared, only required to be
  // there, which the size check below does.
  const std::string head = "tavrik-update-run: no pseudo-terminal for the program's output (";
  const std::string tail = "): its lines come in blocks\n";
  EXPECT_EQ(result.err.substr(0, head.size()), head) << result.err;
  EXPECT_GT(result.err.size(), head.size() + tail.size());
  // The min keeps the subtraction from wrapping around when the error output is shorter than the
  // tail; the comparison then simply fails.
  EXPECT_EQ(result.err.substr(result.err.size() - std::min(result.err.size(), tail.size())), tail);
  EXPECT_EQ(Status().outcome, ops::Outcome::kInstalled);
}

// The metrics file.

TEST_F(RunWrapperTest, NodeExporterServesTheMetricsOfAnInstalledANothingNewAndAFailedRun) {
  const std::string dir = Root() + "/textfile";
  std::filesystem::create_directory(dir);
  // One exporter serves the directory through all three steps, so each scrape shows the file that
  // the latest run left.
  const testing_support::NodeExporter exporter(dir);
  struct Step {
    const char* name;
    std::function<void()> set_up;
    const char* outcome;
    bool succeeded;
  };
  // The order matters: the second step relies on the set installed by the first, and the third
  // fails with that set still in place.
  const Step steps[] = {
      {"installed", [this] { PublishSample(); }, "installed", true},
      {"nothing new", [] {}, "nothing-new", true},
      {"failed",
       [this] {
         Publish("22222222222222222222222222222222", "1002", kName, "/current/", "not a zip");
       },
       "failed", false},
  };
  // Lives across the steps, so that the failed run can be checked against the time of the
  // successful run before it.
  double last_success = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.set_up();
    // This option comes after the fixture's own --metrics-dir and wins over it.
    const ProcessResult result = RunWrapper({"--metrics-dir", dir});
    EXPECT_EQ(result.exit_status, step.succeeded ? 0 : kTempFail) << result.err;
    EXPECT_EQ(testing_support::PromtoolFindings(dir + "/tavrik_update.prom"), "");
    const std::string served = exporter.Scrape();
    // A series that is missing gives -1, a value that no check below accepts, so its absence shows
    // as a failure.
    auto value = [&served](const std::string& series) {
      return testing_support::SampleValue(served, series).value_or(-1);
    };
    EXPECT_EQ(value("node_textfile_scrape_error"), 0) << served;
    const ops::RunStatus status = Status();
    EXPECT_EQ(value("tavrik_update_last_run_timestamp_seconds"), static_cast<double>(status.time));
    // All three series must be served after each run, with 1 for the outcome of that run and 0 for
    // the other two.
    for (const char* outcome : {"installed", "nothing-new", "failed"}) {
      EXPECT_EQ(value("tavrik_update_last_run_outcome{outcome=\"" + std::string(outcome) + "\"}"),
                std::string(outcome) == step.outcome ? 1 : 0)
          << outcome;
    }
    if (step.succeeded) last_success = static_cast<double>(status.time);
    EXPECT_EQ(value("tavrik_update_last_success_timestamp_seconds"), last_success);
    const double duration = value("tavrik_update_last_run_duration_seconds");
    EXPECT_GT(duration, 0);
    EXPECT_LT(duration, 300);
    // The failed run leaves the set of the first one.
    struct stat st {};
    // The modification time of this file stands for the time of installation. It is read again in
    // each step, since the expected age depends on it.
    ASSERT_EQ(::stat((ExeDir() + "tavrik.conf").c_str(), &st), 0);
    EXPECT_EQ(value("tavrik_update_signatures_installed_timestamp_seconds"),
              static_cast<double>(st.st_mtim.tv_sec));
    // The age is counted up to the time of the run and not of the scrape: a run at 1000 with a
    // file from 990 gives 10.
    EXPECT_EQ(value("tavrik_update_signatures_age_seconds"),
              static_cast<double>(status.time - st.st_mtim.tv_sec));
    // The failed step offers 1002, but the metric names the set that is installed, so it stays at
    // 1001.
    EXPECT_EQ(value("tavrik_update_signatures_info{version=\"1001\"}"), 1);
  }
}

TEST_F(RunWrapperTest, WithoutTheOptionTheMetricsGoToNodeExportersDirectoryOnlyWhenItExists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string dir(ops::DefaultMetricsDir());
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  // The script mounts a file system over the parent directory, and a mount needs an existing
  // directory to sit on.
  if (!std::filesystem::is_directory(parent)) {
    GTEST_SKIP() << parent << " is missing: is prometheus-node-exporter installed?";
  }
  // Published once for both runs of the script: the first installs the set and the second finds
  // nothing new.
  PublishSample();
  // In the namespace, an empty file system where the directory's parent is:
  // one run without the directory, one with it.
  const std::string script =
      "dir=$1; shift; mount -t tmpfs tmpfs \"${dir%/*}\" || exit 100\n"
      "\"$@\" || exit 101\n"
      "[ -e \"$dir\" ] && exit 102\n"
      "mkdir \"$dir\" && \"$@\" || exit 103\n"
      "ls -a \"$dir\"; cat \"$dir/tavrik_update.prom\"\n";
  // The arguments are written out because Arguments() would add --metrics-dir. The script takes
  // dir as $1 and shifts it away, leaving the wrapper's command in "$@". Its exit status tells the
  // step that failed: 100 the mount, 101 the first run, 102 a directory that the wrapper made by
  // itself, 103 the second run.
  const ProcessResult result =
      RunVia("/usr/bin/unshare",
             InPrivateMounts(script, {dir, testing_support::kRunWrapper, "--status-file",
                                      StatusFile(), "--data-dir", ExeDir(), "--", ExePath()}));
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  // The listing with -a must show this file alone, so a leftover temporary file in the directory
  // would fail the test, even a hidden one.
  const std::string listing = ".\n..\n" + std::string(ops::kMetricsFile) + "\n";
  const std::size_t at = result.out.find(listing);
  ASSERT_NE(at, std::string::npos) << result.out;
  EXPECT_EQ(result.out.substr(0, at),
            InstalledLines() + std::string(app::kBanner) + "\nUpdate checked!\n");
  // The search starts at the listing, so that only the printed metrics file can match and not the
  // output of the runs.
  EXPECT_NE(result.out.find("\ntavrik_update_last_run_outcome{outcome=\"nothing-new\"} 1\n", at),
            std::string::npos)
      << result.out;
}

// Unlike the status file, the metrics do not decide the exit status: the run stays a success with
// status 0, and its record is written as usual.
TEST_F(RunWrapperTest, AMetricsFileThatCannotBeWrittenIsOnlyAWarning) {
  PublishSample();
  const std::string missing = Root() + "/no-textfile-dir";
  const ProcessResult result = RunWrapper({"--metrics-dir", missing});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, InstalledLines());
  EXPECT_EQ(result.err,
            "tavrik-update-run: cannot write the metrics: cannot create a file beside " + missing +
                "/tavrik_update.prom: No such file or directory\n");
  EXPECT_EQ(Status().outcome, ops::Outcome::kInstalled);
}

}  // namespace
