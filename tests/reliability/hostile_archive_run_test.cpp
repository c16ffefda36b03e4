// Hostile archives against the real executable in the packaged layout: a
// data directory that the service user owns, the executable root's inside
// it, the program run as that user. Without root the program runs as the
// current user in the same directories, which still checks everything but
// the ownership.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "common/temporary_name.h"
#include "e2e/program_fixture.h"
#include "reliability/full_disk.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/passthrough_mount.h"
#include "support/process.h"
#include "support/test_config.h"
#include "support/tree_snapshot.h"
#include "support/wait.h"
#include "support/zip_builder.h"

namespace reliability {
namespace {

using e2e::MaskAddresses;
using e2e::RaisedReport;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::SnapshotDetail;
using testing_support::WriteFile;
using testing_support::ZipArchive;
using testing_support::ZipMember;

constexpr const char* kRecorded = "11111111111111111111111111111111\n1000\n";

ZipMember File(const std::string& name, const std::string& content, std::uint32_t mode = 0100644) {
  ZipMember m;
  m.name = name;
  m.content = content;
  m.external_attributes = testing_support::UnixAttributes(mode);
  return m;
}

ZipMember Dir(const std::string& name, std::uint32_t mode = 040755) {
  ZipMember m = File(name, "", mode);
  m.method = 0;
  return m;
}

ZipMember Link(const std::string& name, const std::string& target) {
  ZipMember m = File(name, target, 0120777);
  m.method = 0;
  return m;
}

std::string Zip(std::vector<ZipMember> members) {
  ZipArchive a;
  a.members = std::move(members);
  return testing_support::BuildZip(a);
}

// A member of `size` zero bytes, deflated chunk by chunk so that neither the
// plain nor the compressed bytes are ever held whole.
ZipMember Zeros(const std::string& name, std::size_t size) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
  const std::string chunk(1 << 20, '\0');
  std::string out;
  char buffer[65536];
  uLong crc = crc32(0, nullptr, 0);
  for (std::size_t done = 0; done < size; done += chunk.size()) {
    const bool last = done + chunk.size() >= size;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
    z.avail_in = static_cast<uInt>(chunk.size());
    crc = crc32(crc, z.next_in, z.avail_in);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  ZipMember m = File(name, "");
  m.data = out;
  m.crc = static_cast<std::uint32_t>(crc);
  return m;
}

class HostileArchiveRun : public e2e::ProgramTest {
 protected:
  static constexpr const char* kName = "avvdat-2001.zip";
  static constexpr uid_t kServiceUser = 65534;

  HostileArchiveRun() {
    WriteFile(ExeDir() + "tavrik.conf", kRecorded);
    if (::geteuid() != 0) return;
    ::chmod(Root().c_str(), 0755);
    ::chmod((Root() + "/ca.pem").c_str(), 0644);
    for (const std::string& dir : {ExeDir(), WorkDir(), TempDirPath()}) {
      EXPECT_EQ(::chown(dir.c_str(), kServiceUser, kServiceUser), 0);
    }
    EXPECT_EQ(::chown((ExeDir() + "tavrik.conf").c_str(), kServiceUser, kServiceUser), 0);
    // The executable stays root's, as the package installs it.
    ::chmod(ExePath().c_str(), 0755);
    options_.uid = kServiceUser;
    options_.gid = kServiceUser;
  }

  void PublishArchive(const std::string& archive, const std::string& md5 = "abc") {
    Publish(md5, "2001", kName, "/files/", archive);
  }
  testing_support::ProcessResult RunAsService() { return Run({}, options_); }
  // Where a run downloads the archive: the working directory.
  std::string Archive() const { return WorkDir() + "/" + kName; }
  // The program killed at each of `calls` in turn (see the test that uses it
  // first), run with `options`.
  void KillAtEveryCallOfTheCommit(const std::vector<std::string>& calls,
                                  const testing_support::ProcessOptions& options);

  testing_support::ProcessOptions options_;
};

TEST_F(HostileArchiveRun, TheProgramDirectoryKeepsItsModeAndLaterRunsStillWork) {
  ::chmod(ExeDir().c_str(), 0755);
  ZipMember dos_read_only = Dir("./");
  dos_read_only.host = 0;
  dos_read_only.external_attributes = 0x11;
  const std::vector<std::vector<ZipMember>> archives = {
      {Dir("./", 040777), File("open.dat", "open", 0100777)},
      {Dir("./", 040000)},
      {Dir("/", 040000)},
      {dos_read_only},
      {Link("here", "."), Dir("here/", 040000)},
  };
  int round = 0;
  for (const auto& members : archives) {
    SCOPED_TRACE(members.front().name);
    PublishArchive(Zip(members), "digest" + std::to_string(++round));
    const auto result = RunAsService();
    EXPECT_EQ(result.out, InstalledLines());
    struct stat st {};
    ASSERT_EQ(::stat(ExeDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  // No mode from an archive lets others write, so nobody else can swap the
  // executable or the signatures.
  struct stat st {};
  ASSERT_EQ(::stat((ExeDir() + "open.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A later run still reads and writes its files.
  PublishArchive(Zip({File("avvscan.dat", "later")}), "later");
  EXPECT_EQ(RunAsService().out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "later");
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "later\n2001\n");
}

TEST_F(HostileArchiveRun, AFolderOfThreeDotsIsAFolderNotTheProgramDirectory) {
  PublishArchive(Zip({File(".../avvscan.dat", "dots"), Dir(".../", 040700)}));
  EXPECT_EQ(RunAsService().out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + ".../avvscan.dat"), "dots");
  EXPECT_FALSE(Exists(ExeDir() + "avvscan.dat"));
}

TEST_F(HostileArchiveRun, AMemberNamedLikeAProgramFileIsRefusedAndTheNextUpdateInstalls) {
  const std::vector<ZipMember> members = {
      Dir("avvdat.ini/"),        Dir("tavrik.conf/"),         Link("tavrik.conf", "avvscan.dat"),
      Link("avvdat.ini", "sub"), File("tavrik-update", "#!"), File("./tavrik.conf", "x\ny\n"),
  };
  int round = 0;
  for (const ZipMember& own : members) {
    SCOPED_TRACE(own.name);
    PublishArchive(Zip({File("avvscan.dat", "hostile"), own}), "hostile" + std::to_string(++round));
    const auto before = testing_support::SnapshotTree(ExeDir());
    const auto result = RunAsService();
    EXPECT_EQ(MaskAddresses(result.out),
              CheckedLines() + "Update downloaded\n" +
                  RaisedReport("EZipError", "Cannot unzip item \"" + own.name +
                                                "\" : its name is one of the program's own "
                                                "files."));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(testing_support::SnapshotTree(ExeDir()), before);
  }
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), kRecorded);
  PublishArchive(Zip({File("avvscan.dat", "repaired")}), "repaired");
  EXPECT_EQ(RunAsService().out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "repaired");
}

TEST_F(HostileArchiveRun, CentralEntriesSharingOneLocalHeaderAreRefusedBeforeAnyWrite) {
  std::vector<ZipMember> members = {Zeros("bomb.dat", 1 << 20)};
  for (int i = 0; i < 50; ++i) {
    ZipMember again = members.front();
    again.name = "bomb" + std::to_string(i) + ".dat";
    again.local_offset = 0;
    members.push_back(again);
  }
  PublishArchive(Zip(members));
  const auto before = testing_support::SnapshotTree(ExeDir());
  const auto result = RunAsService();
  EXPECT_EQ(MaskAddresses(result.out),
            CheckedLines() + "Update downloaded\n" +
                RaisedReport("EZipError",
                             "Cannot unzip item \"bomb0.dat\" : its data overlaps another "
                             "member's."));
  EXPECT_EQ(testing_support::SnapshotTree(ExeDir()), before);
}

TEST_F(HostileArchiveRun, MembersWhoseDataReachesASharedPayloadAreRefusedBeforeAnyWrite) {
  using testing_support::SharedPayload;
  for (const SharedPayload how : {SharedPayload::kLocalExtraLengths,
                                  SharedPayload::kStoredBlockChain, SharedPayload::kStoredSizes}) {
    SCOPED_TRACE(static_cast<int>(how));
    PublishArchive(testing_support::BuildZip(
        testing_support::SharedPayloadArchive(how, 200, std::string(1 << 20, '\0'))));
    const auto before = testing_support::SnapshotTree(ExeDir());
    const auto result = RunAsService();
    EXPECT_EQ(MaskAddresses(result.out),
              CheckedLines() + "Update downloaded\n" +
                  RaisedReport("EZipError",
                               "Cannot unzip item \"m000\" : its data overlaps another member's."));
    EXPECT_EQ(testing_support::SnapshotTree(ExeDir()), before);
    EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), kRecorded);
  }
}

TEST_F(HostileArchiveRun, ANamedPipeAtAMembersPathEndsTheRunWithACreateError) {
  ASSERT_EQ(::mkfifo((ExeDir() + "avvscan.dat").c_str(), 0644), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((ExeDir() + "avvscan.dat").c_str(), kServiceUser, kServiceUser), 0);
  }
  PublishArchive(Zip({File("avvscan.dat", "data")}));
  options_.timeout_seconds = 60;
  const auto result = RunAsService();
  EXPECT_EQ(
      MaskAddresses(result.out),
      CheckedLines() + "Update downloaded\n" +
          RaisedReport("EFCreateError", "Unable to create file \"" + ExeDir() + "avvscan.dat\"."));
  EXPECT_EQ(result.signal, 0) << "killed: the run waited for a reader";
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), kRecorded);
}

// The process running `exe`, or 0.
pid_t FindProcess(const std::string& exe) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  pid_t found = 0;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    if (std::filesystem::read_symlink("/proc/" + name + "/exe", ec).string() == exe) {
      found = static_cast<pid_t>(std::stol(name));
      break;
    }
  }
  ::closedir(proc);
  return found;
}

// True when `pid` has a file open in `dir` that is a temporary output: an
// unnamed file ("#..." once deleted) or one of the temporary name pattern.
bool WritesTemporaryFileIn(pid_t pid, const std::string& dir) {
  std::error_code ec;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind(dir, 0) != 0) continue;
    const std::string rest = target.substr(dir.size());
    // The journal, open from before the first member's file, is not one.
    if (rest.rfind('#', 0) == 0 || common::IsTemporaryName(rest)) return true;
  }
  return false;
}

// Runs `run` on a thread and sends `signal` to the program running `exe`
// once `ready` holds for it. False when it never did while the run lasted
// (bounded by a deadline a loaded machine meets).
bool StopWhen(const std::string& exe, const std::function<bool(pid_t)>& ready, int signal,
              const std::function<void()>& run) {
  std::atomic<bool> finished = false;
  std::thread runner([&] {
    run();
    finished = true;
  });
  bool stopped = false;
  // Polled often: the state may last only a few milliseconds.
  testing_support::WaitUntil(
      [&] {
        const pid_t pid = FindProcess(exe);
        if (pid != 0 && ready(pid)) stopped = ::kill(pid, signal) == 0;
        return stopped || finished;
      },
      std::chrono::seconds(300), std::chrono::milliseconds(1));
  runner.join();
  return stopped;
}

// StopWhen the program is seen writing a temporary file in `dir` while it
// unpacks. The index is fetched into such a file in ExeDir too: the unpacking
// has begun once the downloaded `archive` is there, so one a run left before
// is removed first.
bool StopWhileWriting(const std::string& exe, const std::string& dir, const std::string& archive,
                      int signal, const std::function<void()>& run) {
  std::filesystem::remove(archive);
  return StopWhen(
      exe,
      [&dir, &archive](pid_t pid) {
        return std::filesystem::exists(archive) && WritesTemporaryFileIn(pid, dir);
      },
      signal, run);
}

// Whether the journal in `dir` has the moves in it: it is made, empty,
// before the first member's file, and they are written once every member
// is staged, before the flushes.
bool MovesPlanned(const std::string& dir) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(dir + ".tavrik-journal", ec);
  return !ec && size > 0;
}

// The entries of `dir` named like the program's temporary files.
std::vector<std::string> TemporaryFilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".tavrik-", 0) == 0) names.push_back(name);
  }
  return names;
}

// The old set in `snapshot`, a kEveryChange snapshot of ExeDir: every entry
// below it but the program's temporary files. ExeDir's own entry is left
// out: every run fetches the index into it and removes it again.
testing_support::TreeSnapshot OldSetOf(testing_support::TreeSnapshot snapshot) {
  snapshot.erase(".");
  std::erase_if(snapshot, [](const auto& entry) {
    const std::size_t slash = entry.first.rfind('/');
    return entry.first.compare(slash == std::string::npos ? 0 : slash + 1, 8, ".tavrik-") == 0;
  });
  return snapshot;
}

// After a run that failed or was stopped: every file and link below ExeDir as
// `before` showed it, no temporary file, and the state file `state`.
void ExpectOldSetWhole(const std::string& exe_dir, const testing_support::TreeSnapshot& before,
                       const std::string& state) {
  EXPECT_EQ(testing_support::SnapshotDifferences(
                OldSetOf(before),
                OldSetOf(testing_support::SnapshotTree(exe_dir, SnapshotDetail::kEveryChange))),
            "");
  EXPECT_EQ(TemporaryFilesIn(exe_dir), std::vector<std::string>());
  EXPECT_EQ(ReadFile(exe_dir + "tavrik.conf"), state);
}

TEST_F(HostileArchiveRun,
       ARunKilledWhileUnpackingKeepsTheOldSetAndTheNextRunLeavesNoTemporaryFile) {
  // A member that inflates to 512 MiB from half a megabyte: the program is
  // stopped while it writes it, once its temporary file is seen open. The
  // member before it is staged by then.
  WriteFile(ExeDir() + "avvscan.dat", "old signatures");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((ExeDir() + "avvscan.dat").c_str(), kServiceUser, kServiceUser), 0);
  }
  const std::string exe = std::filesystem::canonical(ExePath()).string();
  const std::string dir = std::filesystem::canonical(ExeDir()).string() + "/";
  int round = 0;
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    PublishArchive(Zip({File("avvscan.dat", "first"), Zeros("big.dat", 512u << 20)}),
                   "stopped" + std::to_string(++round));
    const auto before = testing_support::SnapshotTree(ExeDir(), SnapshotDetail::kEveryChange);
    testing_support::ProcessResult result;
    ASSERT_TRUE(StopWhileWriting(exe, dir, Archive(), signal, [&] { result = RunAsService(); }))
        << "the run was never seen writing; output:\n"
        << result.out;
    EXPECT_EQ(result.signal, signal) << result.out;
    const auto after = testing_support::SnapshotTree(ExeDir(), SnapshotDetail::kEveryChange);
    if (signal == SIGTERM) {
      // Stopped by a signal it can handle: everything put back, the
      // leftovers of the killed run before it gone too.
      EXPECT_EQ(testing_support::SnapshotDifferences(OldSetOf(before), OldSetOf(after)), "");
      EXPECT_EQ(TemporaryFilesIn(ExeDir()), std::vector<std::string>());
    } else {
      // Killed: the old set is whole; staged files may be left.
      EXPECT_EQ(testing_support::SnapshotDifferences(OldSetOf(before), OldSetOf(after)), "");
    }
    EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), kRecorded);
  }
  // The next run installs, and what a killed run left is gone.
  PublishArchive(Zip({File("avvscan.dat", "good")}), "good");
  EXPECT_EQ(RunAsService().out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "good");
  EXPECT_EQ(TemporaryFilesIn(ExeDir()), std::vector<std::string>());
}

// The set as installed, without the state file: compared by content and
// modes, not by dates and inodes, which each installation gives anew.
testing_support::TreeSnapshot SetIn(const std::string& exe_dir) {
  return testing_support::SnapshotTree(exe_dir, SnapshotDetail::kContent,
                                       {exe_dir + "tavrik.conf"});
}

void HostileArchiveRun::KillAtEveryCallOfTheCommit(const std::vector<std::string>& calls,
                                                   const testing_support::ProcessOptions& options) {
  ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0)
      << "strace is missing (scripts/lib.sh installs it)";
  const std::string set1 =
      Zip({File("avvscan.dat", "old scan"), File("sub/names.dat", "old names"),
           File("legal.txt", "old legal", 0100444), Dir("sub/", 040755), Link("loop", "loop")});
  const std::string set2 =
      Zip({File("avvscan.dat", std::string(100000, 'n')), File("sub/names.dat", "new names"),
           File("sub/more.dat", "more"), File("legal.txt", "new legal", 0100444),
           File("new.dat", "new"), Link("current", "avvscan.dat"), Dir("sub/", 040750),
           File("loop", "a file in the link's place")});
  const auto reset = [&] {
    for (const auto& entry : std::filesystem::directory_iterator(ExeDir())) {
      if (entry.path().filename() != "tavrik-update") std::filesystem::remove_all(entry.path());
    }
    PublishArchive(set1, "set1");
    ASSERT_EQ(Run({}, options).out, InstalledLines());
  };
  reset();
  const auto old_set = SetIn(ExeDir());
  PublishArchive(set2, "set2");
  ASSERT_EQ(Run({}, options).out, InstalledLines());
  const auto new_set = SetIn(ExeDir());
  ASSERT_NE(old_set, new_set);
  // The leak check cannot run under a tracer: a run with fewer such calls
  // than `n` ends normally under strace.
  testing_support::ProcessOptions traced = options;
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  traced.env["ASAN_OPTIONS"] =
      (sanitizer != nullptr && *sanitizer != '\0' ? std::string(sanitizer) + ":" : "") +
      "detect_leaks=0";
  for (const std::string& call : calls) {
    bool finished = false;
    for (int n = 1; n <= 40 && !finished; ++n) {
      SCOPED_TRACE(call + " " + std::to_string(n));
      reset();
      PublishArchive(set2, "set2");
      const testing_support::ProcessResult killed =
          RunVia("/usr/bin/strace",
                 {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + call, "-e",
                  "inject=" + call + ":signal=SIGKILL:when=" + std::to_string(n), ExePath()},
                 traced);
      finished = killed.signal == 0;
      if (finished) {
        // The run had fewer such calls: it installed.
        EXPECT_EQ(killed.out, InstalledLines());
        EXPECT_EQ(SetIn(ExeDir()), new_set);
        break;
      }
      EXPECT_EQ(killed.signal, SIGKILL) << killed.out << killed.err;
      if (ReadFile(ExeDir() + "tavrik.conf") != "set1\n2001\n") {
        // Killed once the state was written: it names the new set, whole.
        EXPECT_EQ(SetIn(ExeDir()), new_set);
        EXPECT_EQ(TemporaryFilesIn(ExeDir()), std::vector<std::string>());
        continue;
      }
      PublishArchive(set1, "set1");
      const testing_support::ProcessResult next = Run({}, options);
      EXPECT_EQ(next.exit_status, 1) << next.out;
      const auto after = SetIn(ExeDir());
      EXPECT_TRUE(after == old_set || after == new_set)
          << "old set:\n"
          << testing_support::SnapshotDifferences(old_set, after) << "new set:\n"
          << testing_support::SnapshotDifferences(new_set, after);
      EXPECT_EQ(TemporaryFilesIn(ExeDir()), std::vector<std::string>());
      EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "set1\n2001\n");
      PublishArchive(set2, "set2");
      EXPECT_EQ(Run({}, options).out, InstalledLines());
      EXPECT_EQ(SetIn(ExeDir()), new_set);
      EXPECT_EQ(TemporaryFilesIn(ExeDir()), std::vector<std::string>());
    }
    EXPECT_TRUE(finished) << call << ": the run was killed at every call tried";
  }
}

// Killed (SIGKILL, which nothing can handle) at each call of each kind that
// the commit makes, one run per call: the next run, whose index names the
// recorded digest and so finds nothing new, leaves a whole set (the old one
// put back from the journal, or the new one when the kill came once it was
// whole) and no temporary file or journal; the run after it installs. The
// calls made before the commit (a member named as it is staged) are not
// among them: a kill there is the test below's.
TEST_F(HostileArchiveRun, ARunKilledAtAnyCallOfTheCommitLeavesAWholeSetForTheNextRun) {
  KillAtEveryCallOfTheCommit({"renameat2", "renameat", "unlinkat", "fsync", "fdatasync"}, options_);
}

// Killed (SIGKILL) while it writes a member's file, long before its moves
// are planned: the next run, whose index names the recorded digest and so
// finds nothing new, removes what the killed run staged, in the output
// directory and below it, and leaves the old set whole (its files and
// modes; a directory that had a file staged in it keeps the date that gave
// it, as nothing recorded the one before yet).
TEST_F(HostileArchiveRun, ARunKilledWhileStagingLeavesNothingAfterARunThatFindsNothingNew) {
  std::filesystem::create_directory(ExeDir() + "sigs");
  WriteFile(ExeDir() + "sigs/a.dat", "old a");
  WriteFile(ExeDir() + "avvscan.dat", "old signatures");
  if (::geteuid() == 0) {
    for (const char* name : {"sigs", "sigs/a.dat", "avvscan.dat"}) {
      ASSERT_EQ(::chown((ExeDir() + name).c_str(), kServiceUser, kServiceUser), 0);
    }
  }
  const std::string exe = std::filesystem::canonical(ExePath()).string();
  const std::string dir = std::filesystem::canonical(ExeDir()).string() + "/";
  PublishArchive(Zip({File("avvscan.dat", "first"), File("sigs/a.dat", "new a"),
                      File("sigs/b.dat", "new b"), Zeros("sigs/big.dat", 512u << 20)}),
                 "killed");
  const auto before = SetIn(ExeDir());
  testing_support::ProcessResult result;
  ASSERT_TRUE(
      StopWhileWriting(exe, dir + "sigs/", Archive(), SIGKILL, [&] { result = RunAsService(); }))
      << "the run was never seen writing; output:\n"
      << result.out;
  EXPECT_EQ(result.signal, SIGKILL) << result.out;
  EXPECT_NE(TemporaryFilesIn(ExeDir()), std::vector<std::string>()) << "the kill came too late";

  PublishArchive(Zip({File("avvscan.dat", "recorded")}), "11111111111111111111111111111111");
  const testing_support::ProcessResult next = RunAsService();
  EXPECT_EQ(next.exit_status, 1) << next.out;
  EXPECT_EQ(testing_support::SnapshotDifferences(before, SetIn(ExeDir())), "");
  EXPECT_EQ(TemporaryFilesIn(ExeDir()), std::vector<std::string>());
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), kRecorded);
}

TEST_F(HostileArchiveRun, AHangupUnderNohupDoesNotEndTheRunAndItInstalls) {
  PublishArchive(Zip({Zeros("big.dat", 128u << 20), File("avvscan.dat", "new")}));
  const std::string exe = std::filesystem::canonical(ExePath()).string();
  const std::string dir = std::filesystem::canonical(ExeDir()).string() + "/";
  testing_support::ProcessResult result;
  ASSERT_TRUE(StopWhileWriting(exe, dir, Archive(), SIGHUP,
                               [&] { result = RunVia("/usr/bin/nohup", {ExePath()}, options_); }))
      << "the run was never seen writing; output:\n"
      << result.out;
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "new");
  EXPECT_EQ(std::filesystem::file_size(ExeDir() + "big.dat"), 128u << 20);
  EXPECT_EQ(TemporaryFilesIn(ExeDir()), std::vector<std::string>());
}

TEST_F(HostileArchiveRun, ASigtermBetweenAFilesNameAndItsMoveLeavesNoTemporaryFile) {
  WriteFile(ExeDir() + "avvscan.dat", "old");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((ExeDir() + "avvscan.dat").c_str(), kServiceUser, kServiceUser), 0);
  }
  PublishArchive(Zip({File("avvscan.dat", "new")}));
  const auto before = testing_support::SnapshotTree(ExeDir(), SnapshotDetail::kEveryChange);
  const std::string exe = std::filesystem::canonical(ExePath()).string();
  // The member's file gets its name, then its write-back starts: strace holds
  // the program there for seconds, and the signal comes meanwhile.
  const auto named = [this](pid_t) { return !TemporaryFilesIn(ExeDir()).empty(); };
  testing_support::ProcessResult result;
  ASSERT_TRUE(StopWhen(exe, named, SIGTERM,
                       [&] {
                         result =
                             RunVia("/usr/bin/strace",
                                    {"-f", "-qq", "-o", "/dev/null", "-e", "trace=sync_file_range",
                                     "-e", "inject=sync_file_range:delay_exit=5000000", ExePath()},
                                    options_);
                       }))
      << "no named temporary file was seen; output:\n"
      << result.out;
  EXPECT_EQ(result.signal, SIGTERM) << result.out << result.err;
  ExpectOldSetWhole(ExeDir(), before, kRecorded);
}

// A file whose mode keeps its owner from writing it (0444, or 0544 from the
// DOS read-only attribute) is replaced by the next set as any other, and by
// a later member of the same archive; a file another process holds locked
// is still never replaced, read-only or not.
TEST_F(HostileArchiveRun, AReadOnlyFileIsReplacedByTheNextSetAndALockStillKeepsIt) {
  const auto dos_read_only = [](const std::string& name, const std::string& content) {
    ZipMember m = File(name, content);
    m.host = 0;
    m.external_attributes = 0x21;
    return m;
  };
  PublishArchive(Zip({File("ro.dat", "one", 0100444), dos_read_only("dos.dat", "one")}), "set1");
  ASSERT_EQ(RunAsService().out, InstalledLines());
  PublishArchive(Zip({File("ro.dat", "two", 0100444), dos_read_only("dos.dat", "two"),
                      File("twice.dat", "first", 0100444), File("twice.dat", "second")}),
                 "set2");
  EXPECT_EQ(RunAsService().out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "ro.dat"), "two");
  EXPECT_EQ(ReadFile(ExeDir() + "dos.dat"), "two");
  EXPECT_EQ(ReadFile(ExeDir() + "twice.dat"), "second");
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "set2\n2001\n");
  {
    testing_support::LockHolder reader(ExeDir() + "ro.dat",
                                       testing_support::LockHolder::Kind::kShared);
    PublishArchive(Zip({File("ro.dat", "three", 0100444)}), "set3");
    EXPECT_EQ(
        MaskAddresses(RunAsService().out),
        CheckedLines() + "Update downloaded\n" +
            RaisedReport("EFCreateError", "Unable to create file \"" + ExeDir() + "ro.dat\"."));
    EXPECT_EQ(ReadFile(ExeDir() + "ro.dat"), "two");
  }
  EXPECT_EQ(RunAsService().out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "ro.dat"), "three");
  EXPECT_EQ(TemporaryFilesIn(ExeDir()), std::vector<std::string>());
}

// A failing archive removes the directories it made, which would otherwise
// keep a later set's files of those names from their places for good.
TEST_F(HostileArchiveRun, AFailingArchiveLeavesNoDirectoryItMadeAndTheNextSetInstalls) {
  ZipMember corrupt = File("zz.dat", "the last member, long enough to be deflated");
  corrupt.crc = testing_support::Crc32(corrupt.content) ^ 1;
  PublishArchive(Zip({Dir("new.dat/"), File("deep/er/file.dat", "x"), corrupt}), "failing");
  EXPECT_EQ(MaskAddresses(RunAsService().out),
            CheckedLines() + "Update downloaded\n" +
                RaisedReport("EZipError", "Invalid CRC checksum while unzipping zz.dat."));
  EXPECT_FALSE(Exists(ExeDir() + "new.dat"));
  EXPECT_FALSE(Exists(ExeDir() + "deep"));
  PublishArchive(Zip({File("new.dat", "a file"), File("deep", "another")}), "good");
  EXPECT_EQ(RunAsService().out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "new.dat"), "a file");
  EXPECT_EQ(ReadFile(ExeDir() + "deep"), "another");
}

// A member that makes a directory unsearchable keeps a failing archive from
// leaving anything below it: what the archive made there goes, and the
// directory too.
TEST_F(HostileArchiveRun, AFailingArchiveLeavesNothingBelowADirectoryAMemberMadeUnsearchable) {
  ZipMember corrupt = File("zz.dat", "the last member, long enough to be deflated");
  corrupt.crc = testing_support::Crc32(corrupt.content) ^ 1;
  PublishArchive(Zip({File("a/b/x.dat", "x"), Dir("a/", 040600), File("a/b/y.dat", "y"), corrupt}),
                 "unsearchable");
  const std::string out = MaskAddresses(RunAsService().out);
  EXPECT_EQ(out.rfind(CheckedLines() + "Update downloaded\n", 0), 0u) << out;
  EXPECT_NE(out.find("Exception at ADDRESS"), std::string::npos) << out;
  EXPECT_FALSE(Exists(ExeDir() + "a"));
  EXPECT_EQ(TemporaryFilesIn(ExeDir()), std::vector<std::string>());
  PublishArchive(Zip({File("a", "a file")}), "good");
  EXPECT_EQ(RunAsService().out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "a"), "a file");
}

// A set whose directory a member closes to writing (0555, or the DOS
// read-only attribute) leaves no copy of a replaced file in it, set after
// set.
TEST_F(HostileArchiveRun, ReplacedFilesDoNotPileUpInAClosedDirectory) {
  ZipMember dos_closed = Dir("dos/");
  dos_closed.host = 0;
  dos_closed.external_attributes = 0x11;
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    PublishArchive(Zip({File("d/big.dat", "big " + n), Dir("d/", 040555),
                        File("dos/big.dat", "dos " + n), dos_closed}),
                   "closed" + n);
    EXPECT_EQ(RunAsService().out, InstalledLines());
    EXPECT_EQ(ReadFile(ExeDir() + "d/big.dat"), "big " + n);
    EXPECT_EQ(ReadFile(ExeDir() + "dos/big.dat"), "dos " + n);
    EXPECT_EQ(TemporaryFilesIn(ExeDir()), std::vector<std::string>());
  }
}

// Modes that are odd but valid: files their owner may write but not read,
// directories their owner may not search. Each set installs, and so does
// the next one over it.
TEST_F(HostileArchiveRun, FilesItsOwnerMayNotReadAndDirectoriesItMayNotSearchInstall) {
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    PublishArchive(
        Zip({File("w.dat", "w " + n, 0100200), File("wx.dat", "wx " + n, 0100300),
             File("d0600/f.dat", "f " + n), Dir("d0600/", 040600), File("d0644/f.dat", "f " + n),
             Dir("d0644/", 040644), File("d0400/f.dat", "f " + n), Dir("d0400/", 040400),
             File("d0000/f.dat", "f " + n), Dir("d0000/", 040000)}),
        "odd" + n);
    EXPECT_EQ(RunAsService().out, InstalledLines());
    EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "odd" + n + "\n2001\n");
    struct stat st {};
    for (const auto& [name, mode] : std::vector<std::pair<std::string, mode_t>>{{"w.dat", 0200},
                                                                                {"wx.dat", 0300},
                                                                                {"d0600", 0600},
                                                                                {"d0644", 0644},
                                                                                {"d0400", 0400},
                                                                                {"d0000", 0000}}) {
      ASSERT_EQ(::lstat((ExeDir() + name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
    // Read as root can, or after opening the directories again.
    for (const char* dir : {"d0600", "d0644", "d0400", "d0000"}) {
      ::chmod((ExeDir() + dir).c_str(), 0700);
      EXPECT_EQ(ReadFile(ExeDir() + dir + "/f.dat"), "f " + n) << dir;
      EXPECT_EQ(TemporaryFilesIn(ExeDir() + dir), std::vector<std::string>());
      ::chmod((ExeDir() + dir).c_str(), 0755);
    }
    ::chmod((ExeDir() + "w.dat").c_str(), 0600);
    EXPECT_EQ(ReadFile(ExeDir() + "w.dat"), "w " + n);
    ::chmod((ExeDir() + "w.dat").c_str(), 0200);
  }
  EXPECT_EQ(TemporaryFilesIn(ExeDir()), std::vector<std::string>());
}

// Links an earlier set left at names a later set uses for files: one that
// no file can be written through is replaced by the file, one to an
// existing regular file is written through, set after set.
TEST_F(HostileArchiveRun, ALinkNoFileCanBeWrittenThroughIsReplacedByTheMembersFile) {
  PublishArchive(
      Zip({Dir("sub/"), File("real.dat", "real"), Link("loop", "loop"), Link("todir", "sub"),
           Link("dangling", "missing/x"), Link("tofile", "real.dat")}),
      "links");
  ASSERT_EQ(RunAsService().out, InstalledLines());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    PublishArchive(Zip({File("loop", "loop " + n), File("todir", "todir " + n),
                        File("dangling", "dangling " + n), File("tofile", "through " + n)}),
                   "files" + n);
    EXPECT_EQ(RunAsService().out, InstalledLines());
    for (const std::string name : {"loop", "todir", "dangling"}) {
      EXPECT_TRUE(
          std::filesystem::is_regular_file(std::filesystem::symlink_status(ExeDir() + name)))
          << name;
      EXPECT_EQ(ReadFile(ExeDir() + name), name + " " + n);
    }
    EXPECT_TRUE(std::filesystem::is_symlink(ExeDir() + "tofile"));
    EXPECT_EQ(ReadFile(ExeDir() + "real.dat"), "through " + n);
    EXPECT_TRUE(std::filesystem::is_directory(ExeDir() + "sub"));
    EXPECT_EQ(TemporaryFilesIn(ExeDir()), std::vector<std::string>());
  }
}

// SIGTERM while the flushes are waited for, and while the files are moved
// into place, strace holding each such call for a while: the old set is put
// back whole before the run ends by the signal, with no temporary file and no
// journal left.
TEST_F(HostileArchiveRun, ASigtermDuringTheFlushesOrTheMovesPutsTheOldSetBack) {
  struct Case {
    std::string held;  // the call strace holds
    std::string when;  // what the signal waits for: "journal", "moved"
  };
  // A hangup ends the run as a stop does, unless the run was started with it
  // ignored (as nohup does; the test's own runner may have).
  struct sigaction hangup {};
  ASSERT_EQ(::sigaction(SIGHUP, nullptr, &hangup), 0);
  std::vector<int> signals = {SIGTERM};
  if (hangup.sa_handler != SIG_IGN) signals.push_back(SIGHUP);
  for (const int signal : signals)
    for (const Case& c : {Case{"fdatasync", "journal"}, Case{"renameat2", "moved"}}) {
      SCOPED_TRACE(c.held + " " + std::to_string(signal));
      for (const std::string name : {"avvscan.dat", "legal.txt"}) {
        WriteFile(ExeDir() + name, "old " + name);
        if (::geteuid() == 0) {
          ASSERT_EQ(::chown((ExeDir() + name).c_str(), kServiceUser, kServiceUser), 0);
        }
      }
      PublishArchive(Zip({File("avvscan.dat", "new avvscan.dat"),
                          File("legal.txt", "new legal.txt"), File("new.dat", "new")}),
                     "stopped-" + c.held + std::to_string(signal));
      const auto before = testing_support::SnapshotTree(ExeDir(), SnapshotDetail::kEveryChange);
      const std::string exe = std::filesystem::canonical(ExePath()).string();
      const auto ready = [&](pid_t) {
        if (c.when == "journal") return MovesPlanned(ExeDir());
        return Exists(ExeDir() + "new.dat") ||
               ReadFile(ExeDir() + "avvscan.dat") != "old avvscan.dat" ||
               ReadFile(ExeDir() + "legal.txt") != "old legal.txt";
      };
      testing_support::ProcessResult result;
      ASSERT_TRUE(StopWhen(exe, ready, signal,
                           [&] {
                             result = RunVia(
                                 "/usr/bin/strace",
                                 {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + c.held, "-e",
                                  "inject=" + c.held + ":delay_exit=1500000", ExePath()},
                                 options_);
                           }))
          << "the moment was never seen; output:\n"
          << result.out;
      EXPECT_EQ(result.signal, signal) << result.out << result.err;
      ExpectOldSetWhole(ExeDir(), before, kRecorded);
    }
}

// What another process puts at a target while the run flushes, after the
// member was staged: a lock on a file to be replaced, a named pipe where a
// new file goes. Each is respected when the files are moved into place: the
// run ends with the report, the old set whole, the pipe a pipe.
TEST_F(HostileArchiveRun, ALockOrAPipeThatAppearsBeforeTheMovesIsRespected) {
  for (const std::string what : {"lock", "pipe"}) {
    SCOPED_TRACE(what);
    for (const std::string name : {"avvscan.dat", "legal.txt"}) {
      WriteFile(ExeDir() + name, "old " + name);
      if (::geteuid() == 0) {
        ASSERT_EQ(::chown((ExeDir() + name).c_str(), kServiceUser, kServiceUser), 0);
      }
    }
    std::filesystem::remove(ExeDir() + "new.dat");
    // The new file by a name that is not its directory's path and its own:
    // the message quotes the member's name all the same.
    PublishArchive(Zip({File("avvscan.dat", "new avvscan.dat"), File("legal.txt", "new legal.txt"),
                        File("./new.dat", "new")}),
                   "appears-" + what);
    const std::string exe = std::filesystem::canonical(ExePath()).string();
    std::unique_ptr<testing_support::LockHolder> lock;
    const auto appear = [&](pid_t) {
      if (!MovesPlanned(ExeDir())) return false;
      if (what == "lock") {
        lock = std::make_unique<testing_support::LockHolder>(
            ExeDir() + "avvscan.dat", testing_support::LockHolder::Kind::kShared);
      } else {
        EXPECT_EQ(::mkfifo((ExeDir() + "new.dat").c_str(), 0644), 0);
      }
      return true;
    };
    testing_support::ProcessResult result;
    // Signal 0: nothing is sent, the run is only seen at that moment.
    ASSERT_TRUE(StopWhen(exe, appear, 0,
                         [&] {
                           result = RunVia("/usr/bin/strace",
                                           {"-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync",
                                            "-e", "inject=fdatasync:delay_exit=1000000", ExePath()},
                                           options_);
                         }))
        << "the journal was never seen; output:\n"
        << result.out;
    const std::string refused = what == "lock" ? "avvscan.dat" : "./new.dat";
    EXPECT_EQ(
        MaskAddresses(result.out),
        CheckedLines() + "Update downloaded\n" +
            RaisedReport("EFCreateError", "Unable to create file \"" + ExeDir() + refused + "\"."));
    EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "old avvscan.dat");
    EXPECT_EQ(ReadFile(ExeDir() + "legal.txt"), "old legal.txt");
    if (what == "pipe") {
      EXPECT_TRUE(std::filesystem::is_fifo(ExeDir() + "new.dat"));
      std::filesystem::remove(ExeDir() + "new.dat");
    } else {
      EXPECT_FALSE(Exists(ExeDir() + "new.dat"));
    }
    EXPECT_EQ(TemporaryFilesIn(ExeDir()), std::vector<std::string>());
    EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), kRecorded);
    lock.reset();
  }
}

TEST_F(HostileArchiveRun, AnArchiveWhoseLastMemberIsCorruptLeavesTheOldSetWholeAndTheNextInstalls) {
  PublishArchive(Zip({File("avvscan.dat", std::string(200000, '1')), Dir("sub/", 040750),
                      File("sub/names.dat", "names 1", 0100600), Link("current", "avvscan.dat"),
                      File("legal.txt", "legal 1", 0100640)}),
                 "set1");
  ASSERT_EQ(RunAsService().out, InstalledLines());
  const auto before = testing_support::SnapshotTree(ExeDir(), SnapshotDetail::kEveryChange);
  ZipMember corrupt = File("zz.dat", "the last member, long enough to be deflated");
  corrupt.crc = testing_support::Crc32(corrupt.content) ^ 1;
  PublishArchive(Zip({File("avvscan.dat", std::string(200000, '2')), Dir("sub/", 040700),
                      File("sub/names.dat", "names 2", 0100644), File("new.dat", "new"),
                      Link("link", "new.dat"), File("current", "through the link"), corrupt}),
                 "set2");
  const auto result = RunAsService();
  EXPECT_EQ(MaskAddresses(result.out),
            CheckedLines() + "Update downloaded\n" +
                RaisedReport("EZipError", "Invalid CRC checksum while unzipping zz.dat."));
  ExpectOldSetWhole(ExeDir(), before, "set1\n2001\n");
  PublishArchive(Zip({File("avvscan.dat", "3"), File("new.dat", "new 3")}), "set3");
  EXPECT_EQ(RunAsService().out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "3");
  EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "set3\n2001\n");
}

TEST_F(HostileArchiveRun, AnArchiveThatFillsTheDiskPartWayLeavesTheOldSetWhole) {
  // The set's directory is a small file system of its own: the old set and
  // the new one do not fit on it together.
  std::filesystem::create_directory(ExeDir() + "sigs");
  FullDisk disk(ExeDir() + "sigs", "1m", ::geteuid() == 0 ? kServiceUser : ::geteuid());
  if (!disk.Available()) GTEST_SKIP() << disk.Reason();
  const auto noise = [](std::size_t size, std::uint32_t x) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
    return bytes;
  };
  const auto stored = [](ZipMember m) {
    m.method = 0;
    return m;
  };
  PublishArchive(Zip({stored(File("sigs/a.dat", noise(300000, 1))),
                      stored(File("sigs/b.dat", noise(300000, 2)))}),
                 "set1");
  ASSERT_EQ(RunAsService().out, InstalledLines());
  const auto before = testing_support::SnapshotTree(ExeDir(), SnapshotDetail::kEveryChange);
  PublishArchive(Zip({stored(File("sigs/a.dat", noise(300000, 3))),
                      stored(File("sigs/b.dat", noise(300000, 4))),
                      stored(File("sigs/c.dat", noise(300000, 5)))}),
                 "set2");
  const auto result = RunAsService();
  EXPECT_EQ(MaskAddresses(result.out), CheckedLines() + "Update downloaded\n" +
                                           RaisedReport("EWriteError", "Stream write error."));
  ExpectOldSetWhole(ExeDir(), before, "set1\n2001\n");
  // A set that fits installs.
  PublishArchive(Zip({File("sigs/a.dat", "small")}), "set3");
  EXPECT_EQ(RunAsService().out, InstalledLines());
  EXPECT_EQ(ReadFile(ExeDir() + "sigs/a.dat"), "small");
}

// Where the file system has no unnamed files the member is written under a
// ".tavrik-" name: SIGTERM removes it before the run ends, and what a run
// killed with SIGKILL leaves the next run removes. Root only, and the
// program runs as root here: the file system is mounted by root and passes
// every operation through as root.
TEST_F(HostileArchiveRun, WhereNoUnnamedFilesExistAStoppedRunLeavesNoTemporaryFileAfterTheNext) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import fusepy' 2>/dev/null"), 0)
      << "python3-fusepy is missing (scripts/lib.sh installs it)";
  const std::string backing = Root() + "/backing";
  std::filesystem::create_directory(backing);
  std::filesystem::copy_file(ExePath(), backing + "/tavrik-update");
  std::filesystem::copy_file(ExeDir() + "tavrik.conf", backing + "/tavrik.conf");
  const std::string mountpoint = std::filesystem::canonical(ExeDir()).string();
  const auto names = [&backing] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(backing)) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> program_files = {"tavrik-update", "tavrik.conf"};
  {
    testing_support::PassthroughMount mount(backing, mountpoint);
    ASSERT_TRUE(mount.mounted()) << mount.result().err;
    ASSERT_EQ(::open(mountpoint.c_str(), O_WRONLY | O_TMPFILE, 0600), -1);
    ASSERT_EQ(errno, EOPNOTSUPP);
    int round = 0;
    for (const int signal : {SIGKILL, SIGTERM}) {
      SCOPED_TRACE(signal);
      PublishArchive(Zip({Zeros("big.dat", 256u << 20)}), "stopped" + std::to_string(++round));
      testing_support::ProcessResult result;
      ASSERT_TRUE(StopWhileWriting(mountpoint + "/tavrik-update", mountpoint + "/", Archive(),
                                   signal, [&] { result = Run(); }))
          << "the run was never seen writing; output:\n"
          << result.out;
      EXPECT_EQ(result.signal, signal) << result.out;
      if (signal == SIGKILL) {
        // The member's file and the journal made before it, which the next
        // run resolves.
        EXPECT_EQ(names().size(), program_files.size() + 2) << "no temporary file was left";
        EXPECT_TRUE(std::filesystem::exists(backing + "/.tavrik-journal"));
      } else {
        EXPECT_EQ(names(), program_files);
      }
      EXPECT_EQ(ReadFile(backing + "/tavrik.conf"), kRecorded);
    }
    // Killed again, then a run that installs.
    PublishArchive(Zip({Zeros("big.dat", 256u << 20)}), "killed");
    testing_support::ProcessResult result;
    ASSERT_TRUE(StopWhileWriting(mountpoint + "/tavrik-update", mountpoint + "/", Archive(),
                                 SIGKILL, [&] { result = Run(); }));
    PublishArchive(Zip({File("avvscan.dat", "good")}), "good");
    EXPECT_EQ(Run().out, InstalledLines());
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"avvscan.dat", "tavrik-update", "tavrik.conf"}));
  EXPECT_EQ(ReadFile(backing + "/avvscan.dat"), "good");
}

// Where the file system can neither swap two names nor make unnamed files,
// each replaced file gets its backup name first and the new one takes its
// place in a second step: a kill at any call of the commit, between the two
// steps of one member too, still leaves the next run a whole set, no backup
// name and no file lost. Root only, as the test above.
TEST_F(HostileArchiveRun, WithoutNameSwapsARunKilledAtAnyCallOfTheCommitLeavesAWholeSet) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a FUSE file system needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse here";
  ASSERT_EQ(std::system("/usr/bin/python3 -c 'import fusepy' 2>/dev/null"), 0)
      << "python3-fusepy is missing (scripts/lib.sh installs it)";
  const std::string backing = Root() + "/backing";
  std::filesystem::create_directory(backing);
  std::filesystem::copy_file(ExePath(), backing + "/tavrik-update");
  const std::string mountpoint = std::filesystem::canonical(ExeDir()).string();
  testing_support::PassthroughMount mount(backing, mountpoint);
  ASSERT_TRUE(mount.mounted()) << mount.result().err;
  KillAtEveryCallOfTheCommit({"renameat2", "renameat", "linkat", "unlinkat", "fsync", "fdatasync"},
                             {});
}

}  // namespace
}  // namespace reliability
