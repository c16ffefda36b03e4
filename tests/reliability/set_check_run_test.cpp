// The administrator's check of a new set (TAVRIK_UPDATE_CHECK) through the
// real executable: off by default, the set it sees, and every way it can
// fail or be stopped leaving the old set whole and nothing behind.
#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "app/tavrik_update.h"
#include "e2e/program_fixture.h"
#include "support/files.h"
#include "support/process.h"
#include "support/tree_snapshot.h"
#include "support/wait.h"
#include "support/zip_builder.h"

namespace reliability {
namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::SnapshotDetail;
using testing_support::SnapshotTree;
using testing_support::WriteFile;
using testing_support::ZipMember;

constexpr const char* kName = "avvdat-3001.zip";
constexpr const char* kRecorded = "11111111111111111111111111111111\n3000\n";

ZipMember Member(const std::string& name, const std::string& content, std::uint32_t mode) {
  ZipMember m;
  m.name = name;
  m.content = content;
  m.method = 0;
  m.external_attributes = testing_support::UnixAttributes(mode);
  return m;
}

// Every entry below `dir` named like the program's temporary files.
std::vector<std::string> ProgramLeftovers(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& [path, description] : SnapshotTree(dir)) {
    const std::size_t slash = path.rfind('/');
    if (path.compare(slash == std::string::npos ? 0 : slash + 1, 8, ".tavrik-") == 0) {
      found.push_back(path);
    }
  }
  return found;
}

class SetCheckRun : public e2e::ProgramTest {
 protected:
  SetCheckRun() {
    // The old set: a file the new one replaces, one that stays, one in a
    // directory, and a link.
    WriteFile(ExeDir() + "tavrik.conf", kRecorded);
    WriteFile(ExeDir() + "avvscan.dat", "old signatures\n");
    WriteFile(ExeDir() + "keep.dat", "kept\n");
    ::mkdir((ExeDir() + "sub").c_str(), 0755);
    WriteFile(ExeDir() + "sub/names.dat", "old names\n");
    EXPECT_EQ(::symlink("avvscan.dat", (ExeDir() + "current").c_str()), 0);
    testing_support::ZipArchive archive;
    archive.members = {
        Member("avvscan.dat", "new signatures\n", 0100644),
        Member("sub/names.dat", "new names\n", 0100600), Member("new.dat", "new file\n", 0100644),
        Member("newdir/deep.dat", "deep\n", 0100644), Member("newlink", "new.dat", 0120777)};
    Publish("22222222222222222222222222222222", "3001", kName, "/files/",
            testing_support::BuildZip(archive));
  }

  testing_support::ProcessResult RunChecked(const std::string& command,
                                            const std::string& time_limit = "") {
    testing_support::ProcessOptions options;
    options.env["TAVRIK_UPDATE_CHECK"] = command;
    if (!time_limit.empty()) options.env["TAVRIK_UPDATE_CHECK_TIMEOUT"] = time_limit;
    return Run({}, options);
  }
  static std::string Quoted(const std::string& path) { return "'" + path + "'"; }
  std::string Downloaded() const {
    return std::string(app::kBanner) +
           "\nUpdate checked!\nAn update is available, downloading, please be patient\nUpdate "
           "downloaded\n";
  }
  // Everything below the program's directory, with dates and inodes; the
  // directory itself changes with the index of every run.
  testing_support::TreeSnapshot EveryChange() const {
    testing_support::TreeSnapshot snapshot = SnapshotTree(ExeDir(), SnapshotDetail::kEveryChange);
    snapshot.erase(".");
    return snapshot;
  }
  // The set in the program's directory, the program's own files left out.
  testing_support::TreeSnapshot Set() const {
    return SnapshotTree(ExeDir(), SnapshotDetail::kContent,
                        {ExeDir() + "tavrik-update", ExeDir() + "tavrik.conf"});
  }
};

TEST_F(SetCheckRun, UnsetOrEmptyChangesNothingAndMakesNoDirectory) {
  struct Case {
    const char* name;
    bool set;
  };
  for (const Case c : {Case{"unset", false}, Case{"empty", true}}) {
    SCOPED_TRACE(c.name);
    WriteFile(ExeDir() + "tavrik.conf", kRecorded);
    // Every directory made in the program's directory during the run.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, ExeDir().c_str(), IN_CREATE), 0);
    testing_support::ProcessOptions options;
    if (c.set) {
      options.env["TAVRIK_UPDATE_CHECK"] = "";
    } else {
      options.unset.push_back("TAVRIK_UPDATE_CHECK");
    }
    const testing_support::ProcessResult result = Run({}, options);
    EXPECT_EQ(result.out, InstalledLines());
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exit_status, 0);
    std::vector<std::string> made;
    alignas(inotify_event) char buffer[65536];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if ((event->mask & IN_ISDIR) != 0) made.emplace_back(event->name);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    ::close(watch);
    // Only the archive's own directory, the first time.
    EXPECT_EQ(made, c.set ? std::vector<std::string>() : std::vector<std::string>{"newdir"});
    EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "new signatures\n");
  }
}

TEST_F(SetCheckRun, APassingCommandSeesTheWholeNewSetWhileTheOldOneIsLive) {
  const std::string seen = Root() + "/seen";
  const std::string live = Root() + "/live";
  const testing_support::ProcessResult result =
      RunChecked("cp -a \"$1\" " + Quoted(seen) + " && cat " + Quoted(ExeDir() + "avvscan.dat") +
                 " >" + Quoted(live) + " && echo checked $#");
  EXPECT_EQ(result.out, InstalledLines());
  // Its output goes to standard error; the program's own output stays exact.
  EXPECT_EQ(result.err, "checked 1\n");
  EXPECT_EQ(ReadFile(live), "old signatures\n");
  const testing_support::TreeSnapshot after = Set();
  EXPECT_EQ(testing_support::SnapshotDifferences(after, SnapshotTree(seen)), "");
  EXPECT_EQ(after.count("keep.dat"), 1U);
  EXPECT_EQ(after.count("newlink"), 1U);
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "22222222222222222222222222222222\n3001\n");
  EXPECT_EQ(ProgramLeftovers(ExeDir()), std::vector<std::string>());
}

TEST_F(SetCheckRun, AsTheServiceItRunsAsTheServiceUserAndAFileItMayNotLinkIsCopied) {
  testing_support::ProcessOptions options = PackagedLayout();
  if (!Packaged()) GTEST_SKIP() << "needs root to run the program as the service user";
  // What the members replace is the service user's; keep.dat stays root's,
  // which the kernel's hard link protection keeps the service user from
  // linking.
  for (const char* path : {"tavrik.conf", "avvscan.dat", "sub", "sub/names.dat", "current"}) {
    ASSERT_EQ(::lchown((ExeDir() + path).c_str(), kServiceUser, kServiceUser), 0) << path;
  }
  const std::string out = Root() + "/out";
  ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
  ASSERT_EQ(::chown(out.c_str(), kServiceUser, kServiceUser), 0);
  options.env["TAVRIK_UPDATE_CHECK"] =
      "id -u >" + Quoted(out + "/uid") + " && cp -a \"$1\" " + Quoted(out + "/seen");
  const testing_support::ProcessResult result = Run({}, options);
  EXPECT_EQ(result.out, InstalledLines()) << result.err;
  EXPECT_EQ(ReadFile(out + "/uid"), std::to_string(kServiceUser) + "\n");
  EXPECT_EQ(testing_support::SnapshotDifferences(Set(), SnapshotTree(out + "/seen")), "");
  EXPECT_EQ(ReadFile(ExeDir() + "keep.dat"), "kept\n");
  EXPECT_EQ(ProgramLeftovers(ExeDir()), std::vector<std::string>());
}

TEST_F(SetCheckRun, AFailingKilledOrSilentCommandKeepsTheOldSetWhole) {
  struct Case {
    std::string command;
    std::string time_limit;
    std::string status;
  };
  const Case cases[] = {
      {"exit 3", "", "exit status 3"},
      {"kill -9 $$", "", "killed by signal 9"},
      // Its own process group goes: the sleep too, not only the shell.
      {"sleep 60; true", "1", "no answer within 1 seconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto before = EveryChange();
    const testing_support::ProcessResult result = RunChecked(c.command, c.time_limit);
    EXPECT_EQ(
        e2e::MaskAddresses(result.out),
        Downloaded() +
            e2e::RaisedReport("EZipError", "The check of the new set failed: " + c.status + "."));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(testing_support::SnapshotDifferences(before, EveryChange()), "");
  }
}

TEST_F(SetCheckRun, AStopOrAKillDuringTheCheckLeavesTheOldSetAndNothingForTheNextRun) {
  for (const int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    const auto before = SnapshotTree(ExeDir(), SnapshotDetail::kContent);
    const std::string pid_file = Root() + "/check-pid";
    ::unlink(pid_file.c_str());
    testing_support::ProcessOptions options;
    // The command tells its process group, which the test ends after a kill
    // of the program (a stop ends it by itself), and then waits.
    options.env["TAVRIK_UPDATE_CHECK"] = "echo $$ >" + Quoted(pid_file + ".new") + " && mv " +
                                         Quoted(pid_file + ".new") + " " + Quoted(pid_file) +
                                         " && exec sleep 60 >/dev/null 2>&1";
    testing_support::RunningProcess program = StartVia(ExePath(), {}, options);
    ASSERT_TRUE(testing_support::WaitUntil([&] { return Exists(pid_file); }));
    const pid_t group = static_cast<pid_t>(std::stoi(ReadFile(pid_file)));
    ASSERT_EQ(::kill(program.pid(), signal), 0);
    if (signal == SIGKILL) ::kill(-group, SIGKILL);
    const testing_support::ProcessResult result = program.Finish();
    EXPECT_EQ(result.signal, signal);
    // The command was ended with the program's stop.
    EXPECT_TRUE(testing_support::WaitUntil([&] { return ::kill(-group, 0) != 0; }));
    const auto after = SnapshotTree(ExeDir(), SnapshotDetail::kContent);
    if (signal == SIGTERM) {
      EXPECT_EQ(testing_support::SnapshotDifferences(before, after), "");
    } else {
      // Killed: every entry of the old set as it was; the check's directory
      // and the staged files stay until the next unpacking.
      for (const auto& [path, description] : before) {
        EXPECT_EQ(after.count(path) == 0 ? "missing" : after.at(path), description) << path;
      }
    }
    EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), kRecorded);
  }
  // The next run, without a check, installs and leaves nothing of the killed
  // one.
  testing_support::ProcessOptions options;
  options.unset.push_back("TAVRIK_UPDATE_CHECK");
  EXPECT_EQ(Run({}, options).out, InstalledLines());
  EXPECT_EQ(ProgramLeftovers(ExeDir()), std::vector<std::string>());
  EXPECT_EQ(ReadFile(ExeDir() + "new.dat"), "new file\n");
}

}  // namespace
}  // namespace reliability
