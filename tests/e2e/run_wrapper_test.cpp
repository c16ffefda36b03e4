// The run wrapper around the real program against a loopback HTTPS server:
// each way a run can end, what the service manager and the journal get, and
// what the status file records.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/tavrik_update.h"
#include "common/program_texts.h"
#include "e2e/program_fixture.h"
#include "fetch/proxy.h"
#include "fetch/url.h"
#include "ops/defaults.h"
#include "ops/metrics.h"
#include "ops/run_lock.h"
#include "ops/run_status.h"
#include "ops/text_escape.h"
#include "reliability/full_disk.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/loopback_server.h"
#include "support/ops_tools.h"
#include "support/process.h"
#include "support/program_base_url.h"
#include "support/prometheus_tools.h"
#include "support/squid_proxy.h"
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
  std::string RunOnJournal(int& exit_status, testing_support::ProcessOptions process = {}) {
    const std::string log = Root() + "/journal";
    WriteFile(log, "");
    struct stat st {};
    EXPECT_EQ(::stat(log.c_str(), &st), 0);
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

  // The run failed (75) for `detail`, which the wrapper said and recorded;
  // returns the record.
  ops::RunStatus ExpectFailed(const ProcessResult& result, const std::string& detail) {
    EXPECT_EQ(result.exit_status, kTempFail) << result.err;
    EXPECT_NE(result.err.find("tavrik-update-run: the run failed: " + detail + "\n"),
              std::string::npos)
        << result.err;
    ops::RunStatus status = Status();
    EXPECT_EQ(status.outcome, ops::Outcome::kFailed);
    EXPECT_EQ(status.detail, detail);
    return status;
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
    std::string detail;
  };
  const Case cases[] = {
      // A report without a cause gives no reason of its own.
      {"corrupt archive",
       [this] {
         Publish("22222222222222222222222222222222", "1002", kName, "/current/",
                 "<html>not an archive</html>");
       },
       e2e::RaisedReport("EZipError", std::string("Corrupt ZIP file ") + kName + "."), std::nullopt,
       "error report"},
      // Last: the server stays stopped.
      {"index fetch failed", [this] { StopServer(); },
       e2e::RaisedReport("EZipError", "No archive filename for examine operation."), std::nullopt,
       "the index could not be fetched from " + testing_support::ProgramBaseUrl(ServerPort()) +
           "/avvdat.ini: connect: Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set_up();
    const ProcessResult result = RunWrapper();
    EXPECT_EQ(result.exit_status, kTempFail);
    const std::string out = e2e::MaskAddresses(result.out);
    ASSERT_GE(out.size(), c.report.size());
    EXPECT_EQ(out.substr(out.size() - c.report.size()), c.report) << out;
    EXPECT_EQ(result.err, "tavrik-update-run: the run failed: " + c.detail + "\n");
    const ops::RunStatus status = Status();
    EXPECT_EQ(status.outcome, ops::Outcome::kFailed);
    EXPECT_EQ(status.detail, c.detail);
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
       "  journal_wait \"$(basename \"$program\").service\" \\\n"
       "    'tavrik-update-run: the run failed: error report' || exit\n"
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

// A name in the index that would retitle a terminal's window and clear its
// screen reaches a pipe (cron's mail) as text, in the error report that
// names it, and the status file keeps the report's bytes.
TEST_F(RunWrapperTest, OffTheJournalAHostileNameInTheReportReachesAPipeEscaped) {
  const std::string name =
      "avvdat-\x1B]0;owned\x07\x1B[2J\xC2\x9B"
      "1m.zip";
  PublishIndex("[AVV-ZIP]\r\nMD5=3333\r\nDATVersion=1003\r\nFileName=" + name +
               "\r\nFilePath=/p/\r\n");
  const ProcessResult result = RunWrapper();
  EXPECT_EQ(result.exit_status, kTempFail) << result.err;
  const std::string report = Status().report;
  ASSERT_NE(report.find(name), std::string::npos) << report;
  for (const std::string& output : {result.out, result.err}) {
    EXPECT_EQ(output.find_first_of(std::string("\x1B\x07\x9B\0", 4)), std::string::npos) << output;
  }
  EXPECT_NE(result.out.find("avvdat-\\x1B]0;owned\\x07\\x1B[2J\\xC2\\x9B1m.zip"), std::string::npos)
      << result.out;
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
  EXPECT_EQ(status.detail, std::string("cannot write ") + kName + ": No space left on device");
  EXPECT_FALSE(Exists(ExeDir() + "tavrik.conf"));
}

// Each cause of a failed run, as the status file's detail, the wrapper's
// line at err and the health line name it: the first reason the program's
// diagnostics gave, never one they did not.
TEST_F(RunWrapperTest, AFailedRunNamesItsCause) {
  const std::string base = testing_support::ProgramBaseUrl(ServerPort());
  const std::string index_url = base + "/avvdat.ini";
  const std::string unresolvable =
      "https://" + std::string(64, 'a') + ".invalid" + e2e::kServerBase;
  auto server_with = [](const std::string& cert, const std::string& key) {
    return std::make_unique<testing_support::LoopbackServer>(
        [](const std::string&) { return Reply::Bytes("HTTP/1.0 200 OK\r\n\r\n"); },
        testing_support::ServerTls{cert, key});
  };
  std::unique_ptr<testing_support::LoopbackServer> other_server;
  std::unique_ptr<testing_support::LockHolder> lock;
  std::unique_ptr<testing_support::SquidProxy> squid;
  auto through_squid = [&](const testing_support::SquidOptions& options,
                           const std::string& user_info, const std::string& answer) {
    squid = std::make_unique<testing_support::SquidProxy>(options);
    testing_support::ProcessOptions env;
    env.env[fetch::kProxyVariable] = squid->Url(user_info);
    return std::pair(env, "the index could not be fetched from " + index_url +
                              ": proxy reply: the proxy 127.0.0.1:" +
                              std::to_string(squid->port()) + " answered " + answer);
  };
  std::string made_dir;  // removed after the case
  struct Case {
    const char* name;
    // Sets the case up and returns the run's environment and the detail
    // expected.
    std::function<std::pair<testing_support::ProcessOptions, std::string>()> set_up;
    bool stops_the_server = false;  // these come last: the server stays stopped
  };
  const Case cases[] = {
      {"an unresolvable name",
       [&] {
         testing_support::ProcessOptions env;
         env.env[testing_support::kBaseUrlVariable] = unresolvable;
         return std::pair(env, "the index could not be fetched from " + unresolvable +
                                   "/avvdat.ini: name lookup: Name or service not known");
       }},
      {"a CA not trusted",
       [&] {
         testing_support::ProcessOptions env;
         env.env["SSL_CERT_FILE"] = Certificates().self_signed_cert;
         return std::pair(env, "the index could not be fetched from " + index_url +
                                   ": TLS handshake: certificate verify failed: unable to get "
                                   "local issuer certificate");
       }},
      {"a certificate for another name",
       [&] {
         other_server = server_with(Certificates().wrong_host_cert, Certificates().wrong_host_key);
         testing_support::ProcessOptions env;
         env.env[testing_support::kBaseUrlVariable] =
             testing_support::ProgramBaseUrl(other_server->port());
         return std::pair(env, "the index could not be fetched from " +
                                   testing_support::ProgramBaseUrl(other_server->port()) +
                                   "/avvdat.ini: TLS handshake: certificate verify failed: "
                                   "hostname mismatch");
       }},
      {"a self-signed certificate",
       [&] {
         other_server =
             server_with(Certificates().self_signed_cert, Certificates().self_signed_key);
         testing_support::ProcessOptions env;
         env.env[testing_support::kBaseUrlVariable] =
             testing_support::ProgramBaseUrl(other_server->port());
         return std::pair(env, "the index could not be fetched from " +
                                   testing_support::ProgramBaseUrl(other_server->port()) +
                                   "/avvdat.ini: TLS handshake: certificate verify failed: "
                                   "self-signed certificate");
       }},
      {"http:// against the https port",
       [&] {
         const std::string plain =
             "http://localhost:" + std::to_string(ServerPort()) + e2e::kServerBase;
         testing_support::ProcessOptions env;
         env.env[testing_support::kBaseUrlVariable] = plain;
         return std::pair(env, "the index could not be fetched from " + plain +
                                   "/avvdat.ini: reading the response: the connection ended "
                                   "before the end of the response header");
       }},
      {"a locked index file",
       [&] {
         WriteFile(ExeDir() + std::string(common::kIndexFileName), "");
         lock = std::make_unique<testing_support::LockHolder>(
             ExeDir() + std::string(common::kIndexFileName),
             testing_support::LockHolder::Kind::kExclusive);
         return std::pair(testing_support::ProcessOptions{},
                          ExeDir() + std::string(common::kIndexFileName) +
                              " is locked by process " + std::to_string(lock->pid()) +
                              " (ops_e2e_tests)");
       }},
      {"a state file that cannot be written",
       [&] {
         PublishSample();
         made_dir = ExeDir() + std::string(common::kStateFileName);
         std::filesystem::create_directory(made_dir);
         return std::pair(testing_support::ProcessOptions{},
                          "cannot create " + made_dir + ": Is a directory");
       }},
      {"a locked member of the set",
       [&] {
         PublishSample();
         WriteFile(ExeDir() + "avvscan.dat", "old signatures\n");
         lock = std::make_unique<testing_support::LockHolder>(
             ExeDir() + "avvscan.dat", testing_support::LockHolder::Kind::kShared);
         return std::pair(testing_support::ProcessOptions{},
                          ExeDir() + "avvscan.dat is locked by process " +
                              std::to_string(lock->pid()) + " (ops_e2e_tests)");
       }},
      {"a proxy that wants other credentials",
       [&] {
         testing_support::SquidOptions options;
         options.users["alice"] = "right";
         return through_squid(options, "alice:wrong@", "407 (proxy authentication required)");
       }},
      {"a proxy that refuses the tunnel",
       [&] {
         testing_support::SquidOptions options;
         options.refuse_connect = true;
         return through_squid(options, "", "403");
       }},
      {"nothing listening",
       [&] {
         return std::pair(
             testing_support::ProcessOptions{},
             "the index could not be fetched from " + index_url + ": connect: Connection refused");
       },
       true},
      {"a password in the URL",
       [&] {
         testing_support::ProcessOptions env;
         env.env[testing_support::kBaseUrlVariable] =
             "https://updates:secret@localhost:" + std::to_string(ServerPort()) + e2e::kServerBase;
         return std::pair(env, "the index could not be fetched from " + index_url +
                                   ": connect: Connection refused");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stops_the_server) StopServer();
    auto [process, detail] = c.set_up();
    const ProcessResult result = RunWrapper({}, process);
    other_server.reset();
    lock.reset();
    squid.reset();
    if (!made_dir.empty()) std::filesystem::remove(std::exchange(made_dir, ""));
    EXPECT_EQ(result.exit_status, kTempFail) << result.out << result.err;
    EXPECT_EQ(result.err, "tavrik-update-run: the run failed: " + detail + "\n");
    const ops::RunStatus status = Status();
    EXPECT_EQ(status.outcome, ops::Outcome::kFailed);
    EXPECT_EQ(status.detail, detail);
    const ProcessResult health = testing_support::RunProcess(
        testing_support::kHealthCheck, {"--data-dir", ExeDir(), "--status-file", StatusFile()});
    EXPECT_NE(health.out.find(ops::EscapeText(detail, ops::EscapeFor::kHealthLine)),
              std::string::npos)
        << health.out;
    EXPECT_EQ(ReadFile(StatusFile()).find("secret"), std::string::npos);
  }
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

// A stop of the service, an interrupt at the terminal, a hang-up and a quit
// each reach the program, whose end by that signal is recorded.
TEST_F(RunWrapperTest, AStopOfTheServiceReachesTheProgramAndIsRecorded) {
  Reply stall;
  stall.end = ReplyEnd::kStall;
  stall.stall = std::chrono::seconds(60);
  ServeReply(std::string(e2e::kServerBase) + "/avvdat.ini", stall);
  // A quit would leave a core of the program in its working directory.
  std::vector<std::string> no_core = {"-c", "ulimit -c 0 && exec \"$0\" \"$@\"",
                                      testing_support::kRunWrapper};
  for (const std::string& arg : Arguments()) no_core.push_back(arg);
  for (const auto& [sig, detail] : {std::pair<int, const char*>{SIGTERM, "15 (Terminated)"},
                                    {SIGINT, "2 (Interrupt)"},
                                    {SIGHUP, "1 (Hangup)"},
                                    {SIGQUIT, "3 (Quit)"}}) {
    SCOPED_TRACE(detail);
    auto run = std::async(std::launch::async, [&] { return RunVia("/bin/sh", no_core); });
    // Once the program runs, the wrapper has its signal handling in place.
    const std::optional<pid_t> wrapper = FindProcess(testing_support::kRunWrapper, ::getpid());
    ASSERT_TRUE(wrapper);
    ASSERT_TRUE(FindProcess(ExePath(), *wrapper)) << "the program did not start";
    ASSERT_EQ(::kill(*wrapper, sig), 0);
    const ProcessResult result = run.get();
    EXPECT_EQ(result.exit_status, kTempFail) << result.err;
    EXPECT_EQ(Status().detail, std::string("killed by signal ") + detail);
  }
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
    EXPECT_EQ(ExpectFailed(result, c.detail).report, c.report);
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
  // The lock file, rewritten by every run, is never taken for the newest
  // archive: the installed set's stays however old.
  const std::string installed = WorkDir() + "/" + kName;
  ASSERT_EQ(::utimensat(AT_FDCWD, installed.c_str(), times, 0), 0);
  const ProcessResult again = RunWrapper(prune, elsewhere);
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(Exists(installed));
  EXPECT_TRUE(Exists(WorkDir() + "/" + std::string(ops::kRunLockFile)));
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
// file beside the status file. The record is flushed, and then its
// directory, before the wrapper ends: strace makes the one flush or the
// other fail.
TEST_F(RunWrapperTest, AStatusFileThatCannotBeWrittenFailsTheUnit) {
  ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0)
      << "strace is missing (scripts/lib.sh installs it)";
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
    std::string failing_flush = "";  // strace's step expression: which fsync of the wrapper fails
  };
  // The metrics file and its directory are flushed first (fsyncs 1 and 2).
  const Case cases[] = {
      {"the file's flush fails", StatusFile(), false, 73,
       "tavrik-update-run: cannot record the outcome: cannot flush " + StatusFile() +
           ".XXXXXX: Input/output error\n",
       "3"},
      {"the directory's flush fails", StatusFile(), false, 73,
       "tavrik-update-run: cannot record the outcome: cannot flush " + Root() +
           "/: Input/output error\n",
       "4"},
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
    std::vector<std::string> args = {"--status-file", c.status_file, "--data-dir", ExeDir(),
                                     "--metrics-dir", Root(),        ExePath()};
    std::string program = testing_support::kRunWrapper;
    testing_support::ProcessOptions process;
    if (!c.failing_flush.empty()) {
      // Only the wrapper is traced: the program's own flushes succeed.
      args.insert(args.begin(), {"-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                 "inject=fsync:error=EIO:when=" + c.failing_flush, program});
      program = "/usr/bin/strace";
      // The leak check cannot run under a tracer (the untraced rows have it).
      const char* sanitizer = std::getenv("ASAN_OPTIONS");
      process.env["ASAN_OPTIONS"] =
          (sanitizer != nullptr && *sanitizer != '\0' ? std::string(sanitizer) + ":" : "") +
          "detect_leaks=0";
    }
    const ProcessResult result = RunVia(program, args, process);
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
      const std::string file = entry.path().filename().string();
      if (file.rfind("a-directory.", 0) == 0 || file.rfind("last-run.", 0) == 0) {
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

// Runs the wrapper with `args` and both outputs on a file in `dir` that
// $JOURNAL_STREAM names, as systemd starts a service; returns what the file
// received.
std::string RunOnJournalFile(const testing_support::ScratchDir& dir,
                             const std::vector<std::string>& args, int& exit_status) {
  const std::string log = dir / "journal";
  WriteFile(log, "");
  struct stat st {};
  EXPECT_EQ(::stat(log.c_str(), &st), 0);
  testing_support::ProcessOptions process;
  process.env["JOURNAL_STREAM"] = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >>'" + log + "' 2>&1",
                                    testing_support::kRunWrapper};
  shell.insert(shell.end(), args.begin(), args.end());
  const ProcessResult result = testing_support::RunProcess("/bin/sh", shell, process);
  exit_status = result.exit_status;
  return ReadFile(log);
}

// Elsewhere (a pipe here: cron's mail, a script) each line stays one line,
// with the bytes a terminal acts on escaped as on the journal. On the
// journal nothing may end an entry early (a NUL does) or start one the
// wrapper did not prefix, at a priority of the program's choosing: control
// bytes are escaped, a text that starts with "<" follows the wrapper's
// prefix, and a line longer than a piece goes on in an entry of its own.
TEST(RunWrapperRelay, AnyBytesPassEscapedAndOnTheJournalEachEntryGetsOnePrefix) {
  testing_support::ScratchDir dir;
  // NUL and control bytes, a line longer than any buffer, a forged priority,
  // standard error, no LF at the end.
  const std::vector<std::string> args =
      StandIn(dir,
              "printf 'a\\000b\\033[0m\\r\\n'\nhead -c 10000 /dev/zero | tr '\\0' x\n"
              "printf '\\n<0>forged\\nUpdate checked!\\n'\nprintf 'on error\\000<0>emerg\\n' >&2\n"
              "printf 'last'\nexit 1\n");
  const std::string lines =
      "a\\x00b\\x1B[0m\\x0D\n" + std::string(10000, 'x') + "\n<0>forged\nUpdate checked!\nlast";
  const ProcessResult result = testing_support::RunProcess(testing_support::kRunWrapper, args);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  // Compared whole, but not printed whole: the long line would flood the log.
  EXPECT_TRUE(result.out == lines) << result.out.size() << " bytes, not " << lines.size();
  EXPECT_EQ(result.err, "on error\\x00<0>emerg\n");

  int status = -1;
  const std::string journal = RunOnJournalFile(dir, args, status);
  EXPECT_EQ(status, 0);
  // The unterminated last line is relayed once the program has ended.
  const std::string expected = "<6>a\\x00b\\x1B[0m\\x0D\n<6>" + std::string(4096, 'x') + "\n<6>" +
                               std::string(4096, 'x') + "\n<6>" + std::string(1808, 'x') +
                               "\n<6><0>forged\n<6>Update checked!\n<3>on error\\x00<0>emerg\n"
                               "<6>last\n";
  EXPECT_TRUE(journal == expected)
      << journal.substr(0, 200) << "..."
      << journal.substr(journal.size() - std::min<std::size_t>(journal.size(), 120));
}

// The --on-installed command's lines reach the journal as the program's do:
// standard output at info, standard error at err, escaped, each with the
// wrapper's prefix.
TEST(RunWrapperRelay, OnTheJournalTheOnInstalledCommandsLinesGetTheirPriorities) {
  testing_support::ScratchDir dir;
  std::vector<std::string> args = StandIn(dir, "echo 'Unpacking ok'\n");
  args.insert(args.begin(), {"--on-installed", "printf 'a\\033[2J\\n'; echo '<0>b' >&2"});
  int status = -1;
  EXPECT_EQ(RunOnJournalFile(dir, args, status), "<6>Unpacking ok\n<6>a\\x1B[2J\n<3><0>b\n");
  EXPECT_EQ(status, 0);
}

TEST(RunWrapperUsage, BadCommandLinesEndWith64) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{},
        {"--status-file"},
        {"--prune-after", "soon", "/bin/true"},
        {"--prune-after", "3d", "/bin/true"},
        {"--cache-dir=", "/bin/true"},
        {"--metrics-dir=", "/bin/true"},
        {"--unknown", "/bin/true"},
        {"--wait", "/bin/true"},
        {"--on-installed=", "/bin/true"},
        {"--on-installed-timeout", "1m", "/bin/true"},
        {"--on-installed", "true", "--on-installed-timeout", "0", "/bin/true"},
        {"--status-file="}}) {
    const ProcessResult result = testing_support::RunProcess(testing_support::kRunWrapper, args);
    EXPECT_EQ(result.exit_status, 64);
    EXPECT_NE(result.err.find("Usage: tavrik-update-run"), std::string::npos);
  }
}

// After an installation: the --on-installed command.

// The administrator's command runs after each installation and only then,
// with the new and the previous version and the data directory in its
// environment; its output is relayed, escaped, as the program's.
TEST_F(RunWrapperTest, TheOnInstalledCommandRunsAfterEachInstallationOnly) {
  const std::string seen = Root() + "/seen";
  const std::vector<std::string> hook = {
      "--on-installed",
      "printf '%s|%s|%s\\n' \"$TAVRIK_UPDATE_NEW_VERSION\" \"$TAVRIK_UPDATE_PREVIOUS_VERSION\" "
      "\"$TAVRIK_UPDATE_DATA_DIR\" >>'" +
          seen + "'; printf 'reloaded \\033[2J\\n'; echo 'on error' >&2"};
  struct Step {
    const char* name;
    std::function<void()> set_up;
    int exit_status;
    std::string seen;  // all the command saw so far
  };
  const std::string dir = ExeDir();
  const Step steps[] = {
      {"first installation", [this] { PublishSample(); }, 0, "1001||" + dir + "\n"},
      {"nothing new", [] {}, 0, "1001||" + dir + "\n"},
      {"failed run",
       [this] {
         Publish("22222222222222222222222222222222", "1002", kName, "/current/", "not a zip");
       },
       kTempFail, "1001||" + dir + "\n"},
      {"next installation", [this] { PublishSample("33333333333333333333333333333333", "1002"); },
       0, "1001||" + dir + "\n1002|1001|" + dir + "\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.set_up();
    const ProcessResult result = RunWrapper(hook);
    EXPECT_EQ(result.exit_status, step.exit_status) << result.err;
    EXPECT_EQ(ReadFile(seen), step.seen);
    if (step.exit_status == 0 && Status().outcome == ops::Outcome::kInstalled) {
      EXPECT_EQ(result.out, InstalledLines() + "reloaded \\x1B[2J\n");
      EXPECT_EQ(result.err, "on error\n");
    }
  }
}

// Its failure, whichever way, fails the run with a detail of its own; the
// set it was told of stays installed.
TEST_F(RunWrapperTest, AFailedOnInstalledCommandFailsTheRun) {
  struct Case {
    std::vector<std::string> options;
    std::string detail;
  };
  const Case cases[] = {
      {{"--on-installed", "echo trying; exit 3"},
       "the --on-installed command ended with exit status 3"},
      {{"--on-installed", "kill -9 $$"},
       "the --on-installed command was killed by signal 9 (Killed)"},
      {{"--on-installed", "exec sleep 60", "--on-installed-timeout", "1s"},
       "the --on-installed command ran past its time limit of 1s and was stopped"},
      // SIGTERM ignored: SIGKILL follows.
      {{"--on-installed", "trap '' TERM; exec sleep 60", "--on-installed-timeout", "1"},
       "the --on-installed command ran past its time limit of 1s and was stopped"},
  };
  int version = 1001;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[1]);
    const std::string v = std::to_string(version++);
    PublishSample(std::string(32, static_cast<char>('a' + version % 6)), v);
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult result = RunWrapper(c.options);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50));
    EXPECT_EQ(ExpectFailed(result, c.detail).version, v);
  }
}

// A version is the server's text: it reaches the command as a value,
// escaped, and never as part of the command line.
TEST_F(RunWrapperTest, TheOnInstalledCommandGetsTheServersVersionOnlyAsAValue) {
  const std::string version = "1001$(touch pwned);`touch pwned`\x1B[2J";
  Publish("11111111111111111111111111111111", version, kName, "/current/", SampleArchive("1001"));
  const std::string seen = Root() + "/seen";
  testing_support::ProcessOptions process;
  process.cwd = Root();
  const ProcessResult result = RunWrapper(
      {"--on-installed", "printf '%s' \"$TAVRIK_UPDATE_NEW_VERSION\" >'" + seen + "'"}, process);
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(ReadFile(seen), "1001$(touch pwned);`touch pwned`\\x1B[2J");
  EXPECT_FALSE(Exists(Root() + "/pwned"));
  EXPECT_FALSE(Exists(WorkDir() + "/pwned"));
}

// One run at a time.

// Lets a stand-in that waits on the named pipe `fifo` go on: opens it for
// writing, which waits for its reader, and writes a line.
void Release(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "\n", 1), 1);
  ::close(fd);
}

// Whether the process `pid` waits for a lock, as /proc/locks shows waiters.
bool WaitsForALock(pid_t pid) {
  return ReadFile("/proc/locks").find("-> FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " ") !=
         std::string::npos;
}

// Two wrappers on one cache directory, real processes: the second refuses at
// once, names the first and fails (75, its detail recorded) without starting
// the program; with --wait a third waits for the lock and runs after the
// first has ended, never beside it.
TEST(RunWrapperLock, ASecondRunRefusesAtOnceAndWithWaitRunsAfterTheFirst) {
  testing_support::ScratchDir dir;
  const std::string cache = dir / "cache";
  const std::string fifo = dir / "release";
  const std::string log = dir / "log";
  ASSERT_EQ(::mkdir(cache.c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The program says "started" only when the descriptor the wrapper names is
  // the lock (the launcher goes on under it): not another the wrapper hands
  // on by number, such as the diagnostics channel.
  const std::string lock_file = cache + "/" + std::string(ops::kRunLockFile);
  std::vector<std::string> args =
      StandIn(dir, "echo \"start $$\" >>'" + log + "'\nif [ \"/proc/self/fd/${" +
                       std::string(ops::kRunLockFdVariable) + ":-none}\" -ef '" + lock_file +
                       "' ]; then echo started; else echo 'not the lock'; fi\nread line <'" + fifo +
                       "'\necho \"end $$\" >>'" + log + "'\necho 'Update checked!'\nexit 1\n");
  args.insert(args.begin(), {"--cache-dir", cache});
  testing_support::RunningProcess first =
      testing_support::StartProcess(testing_support::kRunWrapper, args);
  ASSERT_TRUE(first.WaitForOutput("started\n", std::chrono::seconds(60))) << first.out();

  const ProcessResult second = testing_support::RunProcess(testing_support::kRunWrapper, args);
  const std::string detail = "another run holds the lock " + cache + "/" +
                             std::string(ops::kRunLockFile) + " (process " +
                             std::to_string(first.pid()) + ", tavrik-update-run)";
  EXPECT_EQ(second.exit_status, kTempFail);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "tavrik-update-run: the run failed: " + detail + "\n");
  const ops::ParsedRunStatus refused = ops::ParseRunStatus(ReadFile(dir / "last-run"));
  ASSERT_TRUE(refused.status) << refused.error;
  EXPECT_EQ(refused.status->outcome, ops::Outcome::kFailed);
  EXPECT_EQ(refused.status->detail, detail);

  std::vector<std::string> waiting = args;
  waiting.insert(waiting.begin(), "--wait");
  testing_support::RunningProcess third =
      testing_support::StartProcess(testing_support::kRunWrapper, waiting);
  EXPECT_TRUE(testing_support::WaitUntil([&] { return WaitsForALock(third.pid()); }))
      << ReadFile("/proc/locks");
  Release(fifo);
  const ProcessResult first_result = first.Finish();
  EXPECT_EQ(first_result.exit_status, 0) << first_result.err;
  ASSERT_TRUE(third.WaitForOutput("started\n", std::chrono::seconds(60))) << third.out();
  Release(fifo);
  const ProcessResult third_result = third.Finish();
  EXPECT_EQ(third_result.exit_status, 0) << third_result.err;
  EXPECT_EQ(third_result.out, "started\nUpdate checked!\n");
  // Each run's start and end, in the order they came: one after the other.
  const std::string order = ReadFile(log);
  std::vector<std::string> words;
  for (std::size_t at = 0; at < order.size();) {
    const std::size_t blank = order.find(' ', at);
    words.push_back(order.substr(at, blank - at));
    at = order.find('\n', blank) + 1;
  }
  EXPECT_EQ(words, (std::vector<std::string>{"start", "end", "start", "end"})) << order;
  EXPECT_EQ(ops::ParseRunStatus(ReadFile(dir / "last-run")).status->outcome,
            ops::Outcome::kNothingNew);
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

// The proxy's password reaches nothing the run writes: the output on the
// journal, the status file, the metrics, whether the proxy refuses the
// credentials or the program refuses the setting that holds them.
TEST_F(RunWrapperTest, TheProxysPasswordIsInNothingTheRunWrites) {
  PublishSample();
  testing_support::SquidOptions options;
  options.users["alice"] = "another";
  const testing_support::SquidProxy squid(options);
  const std::string secret = "s3cret";
  // And not as the proxy sees it either.
  const std::string secrets[] = {secret, fetch::Base64Encode("alice:wr4pper:" + secret)};
  const std::string proxies[] = {squid.Url("alice:wr4pper%3A" + secret + "@"),
                                 "http://alice:wr4pper:" + secret + "@proxy.example:0"};
  for (const std::string& proxy : proxies) {
    SCOPED_TRACE(&proxy == &proxies[0] ? "refused by the proxy" : "refused by the program");
    testing_support::ProcessOptions process;
    process.env[fetch::kProxyVariable] = proxy;
    int exit_status = 0;
    const std::string journal = RunOnJournal(exit_status, process);
    EXPECT_EQ(exit_status, kTempFail) << journal;
    EXPECT_EQ(Status().outcome, ops::Outcome::kFailed);
    std::vector<std::string> written = {journal};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Root())) {
      if (entry.is_regular_file()) written.push_back(ReadFile(entry.path()));
    }
    for (const std::string& text : written) {
      for (const std::string& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << text;
    }
  }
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
  std::map<std::string, double> runs;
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
    // The set is the one member beside the program and its state file.
    EXPECT_EQ(value("tavrik_update_signatures_size_bytes"),
              static_cast<double>(std::string("signatures 1001\n").size()));
    ++runs[step.outcome];
    for (const char* outcome : {"installed", "nothing-new", "failed"}) {
      EXPECT_EQ(value("tavrik_update_runs_total{outcome=\"" + std::string(outcome) + "\"}"),
                runs[outcome])
          << outcome;
    }
    EXPECT_EQ(
        value("tavrik_update_build_info{version=\"" + std::string(ops::PackageVersion()) + "\"}"),
        1);
  }
}

// The server chooses the version, up to what a 1 MiB index holds: the set
// it names is still the installed one in the metrics, and the status file,
// with its first bytes only, stays readable for the next run.
TEST_F(RunWrapperTest, AVersionAsLargeAsTheIndexAllowsIsCutNotLost) {
  const std::string version(600 * 1024, '7');
  Publish("33333333333333333333333333333333", version, kName, "/current/", SampleArchive("1001"));
  ASSERT_EQ(RunWrapper().exit_status, 0);
  const ProcessResult result = RunWrapper();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  const ops::RunStatus status = Status();
  EXPECT_EQ(status.outcome, ops::Outcome::kNothingNew);
  EXPECT_EQ(status.version, version.substr(0, ops::kMaxVersionBytes));
  EXPECT_EQ(status.runs, (ops::RunCounts{1, 1, 0}));
  const std::string metrics = ReadFile(Root() + "/" + std::string(ops::kMetricsFile));
  EXPECT_EQ(
      testing_support::SampleValue(metrics, "tavrik_update_signatures_info{version=\"" +
                                                version.substr(0, ops::kMaxVersionBytes) + "\"}"),
      1);
  EXPECT_NE(metrics.find("\ntavrik_update_signatures_age_seconds "), std::string::npos);
}

// A status file that cannot be read (damaged, or too large) loses its
// counts: they start again, which Prometheus reads as a counter reset.
TEST_F(RunWrapperTest, ADamagedStatusFileStartsTheCountsAgain) {
  PublishSample();
  ASSERT_EQ(RunWrapper().exit_status, 0);
  ASSERT_EQ(RunWrapper().exit_status, 0);
  EXPECT_EQ(Status().runs, (ops::RunCounts{1, 1, 0}));
  WriteFile(StatusFile(), "time=2026-12-25T18:20:02Z\noutcome=nothing-new\nruns-installed=x\n");
  const ProcessResult result = RunWrapper();
  EXPECT_EQ(result.exit_status, 0) << result.err;
  EXPECT_EQ(Status().runs, (ops::RunCounts{0, 1, 0}));
  const std::string metrics = ReadFile(Root() + "/" + std::string(ops::kMetricsFile));
  EXPECT_EQ(
      testing_support::SampleValue(metrics, "tavrik_update_runs_total{outcome=\"installed\"}"), 0);
  EXPECT_EQ(
      testing_support::SampleValue(metrics, "tavrik_update_runs_total{outcome=\"nothing-new\"}"),
      1);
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

// The run's outcome and exit status stay; the status file and so the health
// check say that the metrics stand still.
TEST_F(RunWrapperTest, AMetricsFileThatCannotBeWrittenIsAWarningOfTheRun) {
  PublishSample();
  const std::string missing = Root() + "/no-textfile-dir";
  const std::string warning = "cannot write the metrics: cannot create a file beside " + missing +
                              "/tavrik_update.prom: No such file or directory";
  const ProcessResult result = RunWrapper({"--metrics-dir", missing});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, InstalledLines());
  EXPECT_EQ(result.err, "tavrik-update-run: " + warning + "\n");
  EXPECT_EQ(Status().outcome, ops::Outcome::kInstalled);
  EXPECT_EQ(Status().warning, warning);
  const ProcessResult check = RunVia(testing_support::kHealthCheck,
                                     {"--data-dir", ExeDir(), "--status-file", StatusFile()});
  EXPECT_EQ(check.exit_status, 1);
  EXPECT_NE(check.out.find("TAVRIK_UPDATE WARNING - version 1001, set "), std::string::npos)
      << check.out;
  EXPECT_NE(check.out.find(" ago: installed, " + warning + " | "), std::string::npos) << check.out;
  // The next run that writes them ends the warning.
  ASSERT_EQ(RunWrapper().exit_status, 0);
  EXPECT_EQ(Status().warning, "");
}

TEST(RunWrapperUsage, VersionPrintsThePackagesVersionAndRunsNothing) {
  const ProcessResult result =
      testing_support::RunProcess(testing_support::kRunWrapper, {"--version", "/bin/false"});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "tavrik-update-run " + std::string(ops::PackageVersion()) + "\n");
}

}  // namespace
