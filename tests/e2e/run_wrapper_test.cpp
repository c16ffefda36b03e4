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
#include "common/program_texts.h"
#include "e2e/program_fixture.h"
#include "ops/defaults.h"
#include "ops/metrics.h"
#include "ops/run_status.h"
#include "ops/text_escape.h"
#include "reliability/full_disk.h"
#include "support/files.h"
#include "support/ops_tools.h"
#include "support/process.h"
#include "support/prometheus_tools.h"
#include "support/test_config.h"
#include "support/wait.h"
#include "support/zip_builder.h"

namespace {

using testing_support::Exists;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::ReplyEnd;
using testing_support::WriteFile;

constexpr int kTempFail = 75;
constexpr const char* kName = "avvdat-1001.zip";

std::string SampleArchive(const std::string& version) {
  testing_support::ZipArchive archive;
  testing_support::ZipMember member;
  member.name = "avvscan.dat";
  member.content = "signatures " + version + "\n";
  member.external_attributes = testing_support::UnixAttributes(0100644);
  archive.members.push_back(member);
  return testing_support::BuildZip(archive);
}

// The pid of the process whose executable is `path` and whose parent is
// `parent` (any parent when 0), waiting for it to appear.
std::optional<pid_t> FindProcess(const std::string& path, pid_t parent = 0) {
  const std::string wanted = std::filesystem::canonical(path).string();
  std::optional<pid_t> found;
  testing_support::WaitUntil([&] {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink(entry.path() / "exe", ec);
      if (ec || exe.string() != wanted) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(name));
      if (parent != 0) {
        std::string stat;
        try {
          stat = ReadFile(entry.path() / "stat");
        } catch (const std::exception&) {
          continue;
        }
        // "pid (comm) state ppid ...": comm may hold blanks, so count from ")".
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || std::stol(stat.substr(close + 4)) != parent) continue;
      }
      found = pid;
      return true;
    }
    return false;
  });
  return found;
}

class RunWrapperTest : public e2e::ProgramTest {
 protected:
  std::string StatusFile() const { return Root() + "/last-run"; }

  std::vector<std::string> Arguments(const std::vector<std::string>& options = {}) const {
    // The metrics stay in the test's tree, whatever this machine has.
    std::vector<std::string> args = {"--status-file", StatusFile(),    "--data-dir",
                                     ExeDir(),        "--metrics-dir", Root()};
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
    WriteFile(log, "");
    struct stat st {};
    EXPECT_EQ(::stat(log.c_str(), &st), 0);
    testing_support::ProcessOptions process;
    process.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" >>'" + log + "' 2>&1",
                                     testing_support::kRunWrapper};
    for (const std::string& arg : Arguments()) args.push_back(arg);
    const ProcessResult result = RunVia("/bin/sh", args, process);
    exit_status = result.exit_status;
    std::string written = ReadFile(log);
    for (const char* marker : {"Sanitizer", "runtime error: "}) {
      EXPECT_EQ(written.find(marker), std::string::npos) << written;
    }
    return written;
  }

  ops::RunStatus Status() {
    const ops::ParsedRunStatus parsed = ops::ParseRunStatus(ReadFile(StatusFile()));
    EXPECT_TRUE(parsed.status) << parsed.error;
    return parsed.status.value_or(ops::RunStatus{});
  }

  void PublishSample(const std::string& md5 = "11111111111111111111111111111111",
                     const std::string& version = "1001") {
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
  EXPECT_LE(std::abs(status.time - static_cast<std::int64_t>(std::time(nullptr))), 60);
  EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "signatures 1001\n");
}

TEST_F(RunWrapperTest, NothingNewSucceeds) {
  PublishSample();
  ASSERT_EQ(RunWrapper().exit_status, 0);
  const ProcessResult result = RunWrapper();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, std::string(app::kBanner) + "\nUpdate checked!\n");
  const ops::RunStatus status = Status();
  EXPECT_EQ(status.outcome, ops::Outcome::kNothingNew);
  EXPECT_EQ(status.version, "1001");
}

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
    ASSERT_GE(out.size(), c.report.size());
    EXPECT_EQ(out.substr(out.size() - c.report.size()), c.report) << out;
    EXPECT_EQ(result.err, "tavrik-update-run: the run failed: error report\n");
    const ops::RunStatus status = Status();
    EXPECT_EQ(status.outcome, ops::Outcome::kFailed);
    EXPECT_EQ(status.detail, "error report");
    EXPECT_EQ(e2e::MaskAddresses(status.report) + "\n", c.report);
    EXPECT_EQ(status.version, c.version);
  }
}

// The wrapper's verdict rests on lines the program prints and on the state
// file it names; both sides take them from one header. The real program
// through the real wrapper, for each outcome: a wording one side changed
// alone would turn the verdict.
TEST_F(RunWrapperTest, TheCheckCommandReachesTheProgram) {
  PublishSample();
  const std::string seen = Root() + "/seen";
  const ProcessResult result = RunWrapper({"--check-command", "ls \"$1\" >'" + seen + "'; exit 3"});
  EXPECT_EQ(result.exit_status, kTempFail);
  const std::string report =
      e2e::RaisedReport("EZipError", "The check of the new set failed: exit status 3.");
  const std::string out = e2e::MaskAddresses(result.out);
  ASSERT_GE(out.size(), report.size());
  EXPECT_EQ(out.substr(out.size() - report.size()), report) << out;
  EXPECT_EQ(ReadFile(seen), "avvscan.dat\n");
  EXPECT_FALSE(Exists(ExeDir() + "avvscan.dat"));
}

TEST_F(RunWrapperTest, TheProgramsOwnLinesGiveTheVerdictOfEachOutcome) {
  auto lines = [](std::initializer_list<std::string_view> texts) {
    std::string out = std::string(app::kBanner) + "\n";
    for (const std::string_view text : texts) out += std::string(text) + "\n";
    return out;
  };
  const std::string installed = lines({common::kCheckedLine, common::kAnnouncementLine,
                                       common::kDownloadedLine, common::kUnpackedLine});
  struct Case {
    const char* name;
    std::function<void()> set_up;
    std::string out_start;  // the whole output, up to an error report
    ops::Outcome outcome;
    int exit_status;
  };
  const Case cases[] = {
      {"installed", [this] { PublishSample(); }, installed, ops::Outcome::kInstalled, 0},
      {"nothing new", [] {}, lines({common::kCheckedLine}), ops::Outcome::kNothingNew, 0},
      {"error report",
       [this] {
         Publish("22222222222222222222222222222222", "1002", kName, "/current/", "not a zip");
       },
       lines({common::kCheckedLine, common::kAnnouncementLine, common::kDownloadedLine}) +
           std::string(common::kReportHead),
       ops::Outcome::kFailed, kTempFail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up();
    const ProcessResult result = RunWrapper();
    EXPECT_EQ(result.exit_status, c.exit_status) << result.err;
    EXPECT_EQ(result.out.substr(0, c.out_start.size()), c.out_start);
    if (c.outcome != ops::Outcome::kFailed) {
      EXPECT_EQ(result.out, c.out_start);
    }
    const ops::RunStatus status = Status();
    EXPECT_EQ(status.outcome, c.outcome);
    // The version comes from the state file, found by the program's name for it.
    EXPECT_EQ(status.version, "1001");
    EXPECT_TRUE(Exists(ExeDir() + std::string(common::kStateFileName)));
    EXPECT_EQ(status.report.substr(0, common::kReportHead.size()),
              c.outcome == ops::Outcome::kFailed ? common::kReportHead : "");
  }
}

TEST_F(RunWrapperTest, OnTheJournalTheReportIsAtPriorityErr) {
  PublishSample();
  int status = -1;
  EXPECT_EQ(RunOnJournal(status),
            "<6>" + std::string(app::kBanner) +
                "\n<6>Update checked!\n<6>An update is available, downloading, please be "
                "patient\n<6>Update downloaded\n<6>Unpacking ok\n");
  EXPECT_EQ(status, 0);
  Publish("22222222222222222222222222222222", "1002", kName, "/current/", "not an archive");
  const std::string journal = e2e::MaskAddresses(RunOnJournal(status));
  EXPECT_EQ(status, kTempFail);
  EXPECT_EQ(journal, "<6>" + std::string(app::kBanner) +
                         "\n<6>Update checked!\n<6>An update is available, downloading, please "
                         "be patient\n<6>Update downloaded\n<3>Exception at ADDRESS: "
                         "EZipError:\n<3>Corrupt ZIP file avvdat-1001.zip.\n<3>tavrik-update-run: "
                         "the run failed: error report\n");
}

// The entries one unit left in a journal of its own (private_journal.sh):
// "PRIORITY MESSAGE", the message with backslash doubled and every other
// byte outside printable ASCII as \xHH.
std::vector<std::string> JournalEntries(const std::string& file, const std::string& unit) {
  std::vector<std::string> entries;
  const std::string text = ReadFile(file);
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    if (line.rfind(unit + " ", 0) == 0) entries.push_back(line.substr(unit.size() + 1));
    at = end + 1;
  }
  return entries;
}

// The entries with each long one cut to its start and its size, for a
// message that shows what differs without flooding the log.
std::vector<std::string> Abbreviated(std::vector<std::string> entries) {
  for (std::string& entry : entries) {
    if (entry.size() > 80)
      entry = entry.substr(0, 40) + "... (" + std::to_string(entry.size()) + ")";
  }
  return entries;
}

// As JournalEntries shows a message that the wrapper escaped.
std::string Shown(const std::string& escaped) {
  std::string shown;
  for (const char c : escaped) shown += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return shown;
}

// The journal ends an entry at a NUL as at an LF, and reads a "<N>" priority
// at the start of every entry: a report with a NUL in a name once put its
// rest at emerg, which the journal also writes to every terminal. With a
// real journald: every entry of a hostile report lands at err, the progress
// lines at info, and nothing anywhere else; nor can a line longer than the
// journal's own limit (48 KiB) or standard error forge one.
TEST_F(RunWrapperTest, OnARealJournalAHostileReportLandsAtErrAndNothingElseMoves) {
  const std::string name = std::string("a\0<0>emerg\x1B[2J\xC2\x85<1>/x.zip", 25);
  PublishIndex("[AVV-ZIP]\r\nMD5=3333\r\nDATVersion=1003\r\nFileName=" + name +
               "\r\nFilePath=/p/\r\n");
  const std::string chatty = Root() + "/chatty.sh";
  WriteFile(chatty,
            "#!/bin/sh\necho fine\necho '<1>alert'\nhead -c 49149 /dev/zero | tr '\\0' x\necho "
            "'<0>after'\n"
            "printf 'Exception at 0000555500001111: EZipError:\\nbad\\000<0>emerg\\n'\n"
            "printf 'on error\\000<2>crit\\n' >&2\n");
  ASSERT_EQ(::chmod(chatty.c_str(), 0755), 0);
  const std::string journal = Root() + "/journal";
  const ProcessResult result = RunVia(
      "/bin/bash",
      {std::string(testing_support::kSourceDir) + "/tests/support/private_journal.sh", journal,
       "for program in \"$4\" \"$5\"; do\n"
       "  journal_run \"$(basename \"$program\").service\" tavrik-update-run \"$1\" \\\n"
       "    --status-file \"$2.$(basename \"$program\")\" --data-dir \"$3\" --metrics-dir \"$6\" "
       "\\\n"
       "    -- \"$program\" || true\n"
       "done",
       testing_support::kRunWrapper, StatusFile(), ExeDir(), ExePath(), chatty, Root()});
  if (result.exit_status == 77) GTEST_SKIP() << "no journald of its own here: " << result.err;
  ASSERT_EQ(result.exit_status, 0) << result.err;

  const ops::ParsedRunStatus parsed =
      ops::ParseRunStatus(ReadFile(StatusFile() + ".tavrik-update"));
  ASSERT_TRUE(parsed.status) << parsed.error;
  ASSERT_EQ(parsed.status->outcome, ops::Outcome::kFailed);
  std::vector<std::string> expected = {"6 " + std::string(app::kBanner),
                                       "6 " + std::string(common::kCheckedLine),
                                       "6 " + std::string(common::kAnnouncementLine)};
  const std::string& report = parsed.status->report;
  for (std::size_t at = 0; at <= report.size();) {
    const std::size_t end = std::min(report.find('\n', at), report.size());
    expected.push_back(
        "3 " + Shown(ops::EscapeText(report.substr(at, end - at), ops::EscapeFor::kJournal)));
    at = end + 1;
  }
  expected.push_back("3 tavrik-update-run: the run failed: error report");
  EXPECT_EQ(JournalEntries(journal, "tavrik-update.service"), expected);
  EXPECT_EQ(expected[3].rfind("3 " + std::string(common::kReportHead), 0), 0u) << expected[3];

  expected = {"6 fine", "6 <1>alert"};
  // Relayed as it came, after "<6>" the line's "<0>" would be where the
  // journal cuts a line of 48 KiB, and the rest an entry at emerg.
  for (int i = 0; i < 11; ++i) expected.push_back("6 " + std::string(4096, 'x'));
  expected.push_back("6 " + std::string(4093, 'x') + "<0>");
  for (const char* entry :
       {"6 after", "3 Exception at 0000555500001111: EZipError:", "3 bad\\\\x00<0>emerg",
        "3 on error\\\\x00<2>crit", "3 tavrik-update-run: the run failed: error report"}) {
    expected.push_back(entry);
  }
  const std::vector<std::string> entries = JournalEntries(journal, "chatty.sh.service");
  EXPECT_EQ(Abbreviated(entries), Abbreviated(expected));
  EXPECT_TRUE(entries == expected);
}

TEST_F(RunWrapperTest, AFullDiskFailsTheRun) {
  reliability::FullDisk disk;
  if (!disk.IsTmpfs())
    GTEST_SKIP() << "needs a small file system of its own (root): " << disk.Reason();
  PublishSample();
  disk.Fill();
  testing_support::ProcessOptions process;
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
  EXPECT_FALSE(Exists(ExeDir() + "tavrik.conf"));
}

TEST_F(RunWrapperTest, AProgramKilledByASignalFailsTheRun) {
  // The index request is never answered, so the program waits until killed.
  Reply stall;
  stall.end = ReplyEnd::kStall;
  stall.stall = std::chrono::seconds(60);
  ServeReply(std::string(e2e::kServerBase) + "/avvdat.ini", stall);
  auto run = std::async(std::launch::async, [this] { return RunWrapper(); });
  const std::optional<pid_t> program = FindProcess(ExePath());
  ASSERT_TRUE(program) << "the program did not start";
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
  const std::optional<pid_t> wrapper = FindProcess(testing_support::kRunWrapper, ::getpid());
  ASSERT_TRUE(wrapper);
  ASSERT_EQ(::kill(*wrapper, SIGTERM), 0);
  const ProcessResult result = run.get();
  EXPECT_EQ(result.exit_status, kTempFail);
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
  const time_t old = std::time(nullptr) - 10 * 86400;
  const timespec times[2] = {{old, 0}, {old, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, old_archive.c_str(), times, 0), 0);
  // A failed run prunes nothing.
  Publish("22222222222222222222222222222222", "1000", kName, "/current/", "not an archive");
  const std::vector<std::string> prune = {"--cache-dir", WorkDir(), "--prune-after", "3d"};
  // The program runs in the cache directory, wherever the wrapper starts.
  testing_support::ProcessOptions elsewhere;
  elsewhere.cwd = TempDirPath();
  EXPECT_EQ(RunWrapper(prune, elsewhere).exit_status, kTempFail);
  EXPECT_TRUE(Exists(old_archive));
  PublishSample();
  const ProcessResult result = RunWrapper(prune, elsewhere);
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "tavrik-update-run: removed the old archive avvdat-0999.zip\n");
  EXPECT_FALSE(Exists(old_archive));
  EXPECT_TRUE(Exists(WorkDir() + "/" + kName));
  EXPECT_FALSE(Exists(TempDirPath() + "/" + kName));
}

TEST_F(RunWrapperTest, ACacheDirectoryThatCannotBeEnteredFailsTheRun) {
  const std::string missing = Root() + "/no-cache";
  const ProcessResult result = RunWrapper({"--cache-dir", missing});
  EXPECT_EQ(result.exit_status, kTempFail);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(Status().detail, "cannot enter " + missing + ": No such file or directory");
}

// 73 tells that a run went well but left no record; a failed run stays 75
// whether or not it is recorded. A replace that fails leaves no temporary
// file beside the status file.
TEST_F(RunWrapperTest, AStatusFileThatCannotBeWrittenFailsTheUnit) {
  const std::string missing = Root() + "/no-such-dir/last-run";
  const std::string directory = Root() + "/a-directory";
  ASSERT_EQ(::mkdir(directory.c_str(), 0755), 0);
  WriteFile(directory + "/inside", "");
  struct Case {
    const char* name;
    std::string status_file;
    bool run_fails;
    int exit_status;
    std::string err;
  };
  const Case cases[] = {
      {"a missing directory", missing, false, 73,
       "tavrik-update-run: cannot record the outcome: cannot create a file beside " + missing +
           ": No such file or directory\n"},
      {"a directory in its place", directory, false, 73,
       "tavrik-update-run: cannot record the outcome: cannot rename " + directory + ".XXXXXX to " +
           directory + ": Is a directory\n"},
      {"a missing directory after a failed run", missing, true, kTempFail,
       "tavrik-update-run: cannot record the outcome: cannot create a file beside " + missing +
           ": No such file or directory\ntavrik-update-run: the run failed: error report\n"},
      {"a directory in its place after a failed run", directory, true, kTempFail,
       "tavrik-update-run: cannot record the outcome: cannot rename " + directory + ".XXXXXX to " +
           directory + ": Is a directory\ntavrik-update-run: the run failed: error report\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.run_fails) {
      Publish("22222222222222222222222222222222", "1002", kName, "/current/", "not a zip");
    } else {
      std::filesystem::remove(ExeDir() + "tavrik.conf");
      PublishSample();
    }
    const ProcessResult result =
        RunVia(testing_support::kRunWrapper, {"--status-file", c.status_file, "--data-dir",
                                              ExeDir(), "--metrics-dir", Root(), ExePath()});
    EXPECT_EQ(result.exit_status, c.exit_status);
    if (!c.run_fails) {
      EXPECT_EQ(result.out, InstalledLines());
    }
    // The temporary file's name ends in six random characters.
    std::string err = result.err;
    for (std::size_t at = err.find(c.status_file + "."); at != std::string::npos;
         at = err.find(c.status_file + ".", at + 1)) {
      err.replace(at + c.status_file.size() + 1, 6, "XXXXXX");
    }
    EXPECT_EQ(err, c.err);
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(Root())) {
      if (entry.path().filename().string().rfind("a-directory.", 0) == 0) {
        left.push_back(entry.path());
      }
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }
}

// Writes `script` into `dir` as the program's stand-in and returns the
// wrapper's arguments that run it, with the wrapper's files in `dir` too.
std::vector<std::string> StandIn(const testing_support::ScratchDir& dir,
                                 const std::string& script) {
  const std::string path = dir / "program.sh";
  WriteFile(path, "#!/bin/sh\n" + script);
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return {"--status-file", dir / "last-run", "--data-dir", dir.path(),
          "--metrics-dir", dir.path(),       path};
}

// Elsewhere the bytes pass as they came. On the journal nothing may end an
// entry early (a NUL does) or start one the wrapper did not prefix, at a
// priority of the program's choosing: control bytes are escaped, a text
// that starts with "<" follows the wrapper's prefix, and a line longer than
// a piece goes on in an entry of its own.
TEST(RunWrapperRelay, AnyBytesPassThroughUnchangedAndOnTheJournalEachEntryGetsOnePrefix) {
  testing_support::ScratchDir dir;
  // NUL and control bytes, a line longer than any buffer, a forged priority,
  // standard error, no LF at the end.
  const std::vector<std::string> args =
      StandIn(dir,
              "printf 'a\\000b\\033[0m\\r\\n'\nhead -c 10000 /dev/zero | tr '\\0' x\n"
              "printf '\\n<0>forged\\nUpdate checked!\\n'\nprintf 'on error\\000<0>emerg\\n' >&2\n"
              "printf 'last'\nexit 1\n");
  const std::string lines = std::string("a\0b\x1B[0m\r\n", 9) + std::string(10000, 'x') +
                            "\n<0>forged\nUpdate checked!\nlast";
  ProcessResult result = testing_support::RunProcess(testing_support::kRunWrapper, args);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // Compared whole, but not printed whole: the long line would flood the log.
  EXPECT_TRUE(result.out == lines) << result.out.size() << " bytes, not " << lines.size();
  EXPECT_EQ(result.err, std::string("on error\0<0>emerg\n", 18));

  const std::string log = dir / "journal";
  WriteFile(log, "");
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  testing_support::ProcessOptions process;
  process.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >>'" + log + "' 2>&1",
                                    testing_support::kRunWrapper};
  shell.insert(shell.end(), args.begin(), args.end());
  result = testing_support::RunProcess("/bin/sh", shell, process);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const std::string journal = ReadFile(log);
  // The unterminated last line is relayed once the program has ended.
  const std::string expected = "<6>a\\x00b\\x1B[0m\\x0D\n<6>" + std::string(4096, 'x') + "\n<6>" +
                               std::string(4096, 'x') + "\n<6>" + std::string(1808, 'x') +
                               "\n<6><0>forged\n<6>Update checked!\n<3>on error\\x00<0>emerg\n"
                               "<6>last\n";
  EXPECT_TRUE(journal == expected)
      << journal.substr(0, 200) << "..."
      << journal.substr(journal.size() - std::min<std::size_t>(journal.size(), 120));
}

TEST(RunWrapperUsage, BadCommandLinesEndWith64) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{},
                                               {"--status-file"},
                                               {"--prune-after", "soon", "/bin/true"},
                                               {"--prune-after", "3d", "/bin/true"},
                                               {"--cache-dir=", "/bin/true"},
                                               {"--metrics-dir=", "/bin/true"},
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
  held.pieces.push_back({"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nPK\x03\x04"});
  held.end = ReplyEnd::kStall;
  held.stall = std::chrono::seconds(120);
  ServeReply(std::string(e2e::kServerBase) + "/current/" + kName, held);
  testing_support::RunningProcess run = StartVia(testing_support::kRunWrapper, Arguments());
  EXPECT_TRUE(run.WaitForOutput(CheckedLines(), std::chrono::seconds(60))) << run.out();
  EXPECT_EQ(run.out(), CheckedLines());
  EXPECT_FALSE(run.Ended());
  StopServer();  // the archive ends short
  const ProcessResult result = run.Finish();
  EXPECT_EQ(result.exit_status, kTempFail) << result.out << result.err;
  EXPECT_EQ(result.out.substr(0, CheckedLines().size()), CheckedLines());
}

TEST(RunWrapperRelay, ManyLinesPrintedRightBeforeTheProgramEndsAllArrive) {
  testing_support::ScratchDir dir;
  std::string lines;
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

TEST(RunWrapperRelay, TheProgramsOutputIsATerminalAndItsErrorOutputStaysAPipe) {
  testing_support::ScratchDir dir;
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
  wrapper.insert(wrapper.begin(), testing_support::kRunWrapper);
  const ProcessResult result =
      RunVia("/usr/bin/unshare",
             InPrivateMounts("mount --bind /dev/null /dev/ptmx && exec \"$@\"", wrapper));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(result.out, InstalledLines());
  const std::string head = "tavrik-update-run: no pseudo-terminal for the program's output (";
  const std::string tail = "): its lines come in blocks\n";
  EXPECT_EQ(result.err.substr(0, head.size()), head) << result.err;
  EXPECT_GT(result.err.size(), head.size() + tail.size());
  EXPECT_EQ(result.err.substr(result.err.size() - std::min(result.err.size(), tail.size())), tail);
  EXPECT_EQ(Status().outcome, ops::Outcome::kInstalled);
}

// The metrics file.

TEST_F(RunWrapperTest, NodeExporterServesTheMetricsOfAnInstalledANothingNewAndAFailedRun) {
  const std::string dir = Root() + "/textfile";
  std::filesystem::create_directory(dir);
  const testing_support::NodeExporter exporter(dir);
  struct Step {
    const char* name;
    std::function<void()> set_up;
    const char* outcome;
    bool succeeded;
  };
  const Step steps[] = {
      {"installed", [this] { PublishSample(); }, "installed", true},
      {"nothing new", [] {}, "nothing-new", true},
      {"failed",
       [this] {
         Publish("22222222222222222222222222222222", "1002", kName, "/current/", "not a zip");
       },
       "failed", false},
  };
  double last_success = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.set_up();
    const ProcessResult result = RunWrapper({"--metrics-dir", dir});
    EXPECT_EQ(result.exit_status, step.succeeded ? 0 : kTempFail) << result.err;
    EXPECT_EQ(testing_support::PromtoolFindings(dir + "/tavrik_update.prom"), "");
    const std::string served = exporter.Scrape();
    auto value = [&served](const std::string& series) {
      return testing_support::SampleValue(served, series).value_or(-1);
    };
    EXPECT_EQ(value("node_textfile_scrape_error"), 0) << served;
    const ops::RunStatus status = Status();
    EXPECT_EQ(value("tavrik_update_last_run_timestamp_seconds"), static_cast<double>(status.time));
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
    ASSERT_EQ(::stat((ExeDir() + std::string(common::kStateFileName)).c_str(), &st), 0);
    EXPECT_EQ(value("tavrik_update_signatures_installed_timestamp_seconds"),
              static_cast<double>(st.st_mtim.tv_sec));
    EXPECT_EQ(value("tavrik_update_signatures_age_seconds"),
              static_cast<double>(status.time - st.st_mtim.tv_sec));
    EXPECT_EQ(value("tavrik_update_signatures_info{version=\"1001\"}"), 1);
  }
}

TEST_F(RunWrapperTest, WithoutTheOptionTheMetricsGoToNodeExportersDirectoryOnlyWhenItExists) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  const std::string dir(ops::DefaultMetricsDir());
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (!std::filesystem::is_directory(parent)) {
    GTEST_SKIP() << parent << " is missing: is prometheus-node-exporter installed?";
  }
  PublishSample();
  // In the namespace, an empty file system where the directory's parent is:
  // one run without the directory, one with it.
  const std::string script =
      "dir=$1; shift; mount -t tmpfs tmpfs \"${dir%/*}\" || exit 100\n"
      "\"$@\" || exit 101\n"
      "[ -e \"$dir\" ] && exit 102\n"
      "mkdir \"$dir\" && \"$@\" || exit 103\n"
      "ls -a \"$dir\"; cat \"$dir/tavrik_update.prom\"\n";
  const ProcessResult result =
      RunVia("/usr/bin/unshare",
             InPrivateMounts(script, {dir, testing_support::kRunWrapper, "--status-file",
                                      StatusFile(), "--data-dir", ExeDir(), "--", ExePath()}));
  EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
  EXPECT_EQ(result.err, "");
  const std::string listing = ".\n..\n" + std::string(ops::kMetricsFile) + "\n";
  const std::size_t at = result.out.find(listing);
  ASSERT_NE(at, std::string::npos) << result.out;
  EXPECT_EQ(result.out.substr(0, at),
            InstalledLines() + std::string(app::kBanner) + "\nUpdate checked!\n");
  EXPECT_NE(result.out.find("\ntavrik_update_last_run_outcome{outcome=\"nothing-new\"} 1\n", at),
            std::string::npos)
      << result.out;
}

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
