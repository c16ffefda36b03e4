// Durable across a power cut: the state file may name the new set only once
// every installed member is on the disk, and it is itself flushed before the
// run ends; only the program's own files are flushed. Checked on the system
// calls of the real executable, traced with strace, in the packaged layout.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/temporary_name.h"
#include "e2e/program_fixture.h"
#include "support/files.h"
#include "support/tree_snapshot.h"
#include "support/zip_builder.h"

namespace {

constexpr const char* kStrace = "/usr/bin/strace";
constexpr std::string_view kTracedCalls =
    "trace=openat,write,rename,renameat,renameat2,linkat,unlinkat,sync_file_range,syncfs,sync,"
    "fsync,fdatasync";

// The calls strace recorded, one line each where the call ended: a call
// that another thread's call interrupted in the log ("1234  name(args
// <unfinished ...>", later "1234  <... name resumed>rest") is joined.
std::vector<std::string> Lines(const std::string& path) {
  constexpr std::string_view kUnfinished = " <unfinished ...>";
  constexpr std::string_view kResumed = " resumed>";
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::map<std::string, std::string> started;  // by thread id
  for (std::string line; std::getline(in, line);) {
    const std::string thread = line.substr(0, line.find(' '));
    if (line.size() >= kUnfinished.size() &&
        line.compare(line.size() - kUnfinished.size(), kUnfinished.size(), kUnfinished) == 0) {
      started[thread] = line.substr(0, line.size() - kUnfinished.size());
      continue;
    }
    const std::size_t resumed = line.find(kResumed);
    if (line.find("<... ") != std::string::npos && resumed != std::string::npos &&
        started.count(thread) != 0) {
      std::string rest = line.substr(resumed + kResumed.size());
      // The result of a resumed call is padded to a column of its own.
      const std::size_t result = rest.rfind(" = ");
      if (result != std::string::npos && result > 0) {
        rest = rest.substr(0, rest.find_last_not_of(' ', result) + 1) + rest.substr(result);
      }
      line = started[thread] + rest;
      started.erase(thread);
    }
    lines.push_back(line);
  }
  return lines;
}

// The system call a strace line records: "1234  name(args) = result".
std::string CallName(const std::string& line) {
  std::size_t at = line.find_first_not_of("0123456789 ");
  if (at == std::string::npos) return "";
  return line.substr(at, line.find('(', at) - at);
}

// The path strace -y shows for the first descriptor argument: "5</a/b>".
std::string FirstFdPath(const std::string& line) {
  const std::size_t open = line.find('<');
  const std::size_t close = line.find('>', open);
  if (open == std::string::npos || close == std::string::npos) return "";
  return line.substr(open + 1, close - open - 1);
}

// The first quoted argument: a rename's source name.
std::string FirstQuoted(const std::string& line) {
  const std::size_t open = line.find('"');
  const std::size_t close = line.find('"', open + 1);
  if (open == std::string::npos || close == std::string::npos) return "";
  return line.substr(open + 1, close - open - 1);
}

std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

using e2e::MaskAddresses;
using e2e::RaisedReport;
using testing_support::SnapshotDetail;

class DurabilityTest : public e2e::ProgramTest {};

// After a failed run: every entry below `exe_dir` as `before` showed it,
// apart from `made_dir`, the directory made for the archive, which may stay,
// and the program's own directory, dated by the index every run fetches and
// removes, with the downloaded `archive` in it (the working directory here).
void ExpectOldSetWhole(const std::string& exe_dir, testing_support::TreeSnapshot before,
                       const std::string& made_dir, const std::string& archive) {
  auto after = testing_support::SnapshotTree(exe_dir, SnapshotDetail::kEveryChange);
  after.erase(made_dir);
  for (const std::string& other : {std::string("."), archive}) {
    after.erase(other);
    before.erase(other);
  }
  EXPECT_EQ(testing_support::SnapshotDifferences(before, after), "");
}

// After the last member is written, each member's data, the journal of the
// moves and its directory are flushed before the first move; then the
// directories that changed are flushed; only then is the state file written,
// and it is flushed itself. Nothing flushes
// the whole file system.
TEST_F(DurabilityTest, MembersAreFlushedBeforeTheirMoveDirectoriesBeforeTheStateAndTheStateLast) {
  ASSERT_EQ(::access(kStrace, X_OK), 0) << "strace is missing (scripts/lib.sh installs it)";
  const testing_support::ProcessOptions options = PackagedLayout();
  testing_support::WriteFile(ExeDir() + "avvscan.dat", "the old set");
  if (Packaged()) {
    ASSERT_EQ(::chown((ExeDir() + "avvscan.dat").c_str(), kServiceUser, kServiceUser), 0);
  }
  testing_support::ZipArchive zip;
  zip.members.push_back(testing_support::FileMember("avvscan.dat", std::string(300000, 's'), 0));
  zip.members.push_back(testing_support::FileMember("sub/avvnames.dat", "names", 0));
  zip.members.push_back(testing_support::FileMember("legal.txt", "legal"));
  Publish("0123456789abcdef", "11042", "avvdat-11042.zip", "/p/", testing_support::BuildZip(zip));
  const std::string log = TempDirPath() + "/calls.log";

  const testing_support::ProcessResult result = RunVia(
      kStrace, {"-f", "-y", "-qq", "-o", log, "-e", std::string(kTracedCalls), ExePath()}, options);

  ASSERT_EQ(result.out, InstalledLines()) << result.err;
  ASSERT_EQ(testing_support::ReadFile(ExeDir() + "tavrik.conf"), "0123456789abcdef\n11042\n");
  ASSERT_EQ(testing_support::ReadFile(ExeDir() + "avvscan.dat"), std::string(300000, 's'));
  const std::string exe_dir = ExeDir().substr(0, ExeDir().size() - 1);
  const std::string state = ExeDir() + "tavrik.conf";
  std::map<std::string, std::ptrdiff_t> data_flush, moved;
  // The write-back starts while a member's file may still be unnamed, so
  // strace cannot show which it is.
  std::vector<std::ptrdiff_t> write_back;
  std::set<std::string> dirs_flushed;
  std::ptrdiff_t last_move = -1, first_dir_flush = -1, last_dir_flush = -1, state_open = -1,
                 state_write = -1, state_sync = -1, journal_flush = -1, journal_dir_flush = -1;
  std::string last_dir;
  const std::vector<std::string> lines = Lines(log);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string call = CallName(line);
    const auto at = static_cast<std::ptrdiff_t>(i);
    const bool ok = line.find(") = 0") != std::string::npos;
    EXPECT_TRUE(call != "syncfs" && call != "sync") << "the whole file system flushed: " << line;
    const std::string fd_path = FirstFdPath(line);
    if (call == "sync_file_range" && fd_path.rfind(exe_dir, 0) == 0) {
      write_back.push_back(at);
    } else if (call == "fdatasync" && BaseName(fd_path) == ".tavrik-journal") {
      EXPECT_TRUE(ok) << line;
      journal_flush = at;
    } else if (call == "fdatasync" && BaseName(fd_path).rfind(".tavrik-", 0) == 0) {
      EXPECT_TRUE(ok) << line;
      data_flush.emplace(BaseName(fd_path), at);
    } else if (call == "fsync" && fd_path == exe_dir && last_move == -1) {
      EXPECT_TRUE(ok) << line;
      journal_dir_flush = at;
    } else if (call == "renameat2" && ok && FirstQuoted(line).rfind(".tavrik-", 0) == 0 &&
               FirstQuoted(line) != ".tavrik-journal" && state_open == -1) {
      moved.emplace(FirstQuoted(line), at);
      last_move = at;
    } else if (call == "fsync" && line.find(state) == std::string::npos &&
               fd_path.rfind(exe_dir, 0) == 0) {
      EXPECT_TRUE(ok) << line;
      dirs_flushed.insert(fd_path);
      if (first_dir_flush == -1) first_dir_flush = at;
      last_dir_flush = at;
      last_dir = fd_path;
    } else if (call == "openat" && line.find("\"" + state + "\", O_WRONLY") != std::string::npos) {
      state_open = at;
    } else if (call == "write" && fd_path == state) {
      state_write = at;
    } else if ((call == "fsync" || call == "fdatasync") && fd_path == state) {
      EXPECT_TRUE(ok) << line;
      state_sync = at;
    }
  }
  // Three members, each written back early as it was written, flushed after
  // the last, then moved into place.
  ASSERT_EQ(moved.size(), 3u) << "moves seen: " << moved.size();
  ASSERT_EQ(data_flush.size(), 3u) << "data flushes seen: " << data_flush.size();
  ASSERT_EQ(write_back.size(), 3u) << "write-backs started: " << write_back.size();
  std::ptrdiff_t first_move = moved.begin()->second;
  for (const auto& entry : moved) first_move = std::min(first_move, entry.second);
  for (const auto& [temp, move] : moved) {
    SCOPED_TRACE(temp);
    ASSERT_EQ(data_flush.count(temp), 1u) << "it was never flushed";
    EXPECT_LT(write_back.back(), data_flush[temp]);
    EXPECT_LT(data_flush[temp], first_move);
  }
  // The journal of the moves and its directory are flushed before the first
  // move.
  ASSERT_NE(journal_dir_flush, -1) << "the journal's directory was not flushed";
  EXPECT_LT(journal_flush, first_move);
  EXPECT_LT(journal_dir_flush, first_move);
  // The directories that gained an entry: the program's and the new "sub",
  // the program's last: with the journal marked done there, the new set is
  // whole after a crash.
  EXPECT_EQ(dirs_flushed, (std::set<std::string>{exe_dir, exe_dir + "/sub"}));
  EXPECT_EQ(last_dir, exe_dir);
  EXPECT_LT(last_move, first_dir_flush);
  EXPECT_LT(last_dir_flush, state_open);
  EXPECT_LT(state_open, state_write);
  EXPECT_LT(state_write, state_sync) << "the state file was not flushed after its lines";
  EXPECT_EQ(state_sync, [&] {
    std::ptrdiff_t last = -1;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const std::string call = CallName(lines[i]);
      if (call == "fsync" || call == "fdatasync") last = static_cast<std::ptrdiff_t>(i);
    }
    return last;
  }()) << "a flush after the state file's";
}

// Each flush failing on its own, made to fail by strace: a member's, the
// journal's or a directory's flush ends the run with the report before
// anything is recorded, the old set whole; the state file's ends it after
// "Unpacking ok"; what a file system says when it cannot flush at all is
// tolerated, an interrupted flush made again. A move failing part-way, or
// the journal's rename once the moves are done, leaves the old set whole
// too.
TEST_F(DurabilityTest, AFailingFlushEndsTheRunWithTheReportAndTheOldSetWhole) {
  ASSERT_EQ(::access(kStrace, X_OK), 0) << "strace is missing (scripts/lib.sh installs it)";
  const testing_support::ProcessOptions options = PackagedLayout();
  struct Case {
    std::string syscall, error, when;  // `when`: strace's step expression, "" for every call
    // The outcome: "installed", "old set" (the report, nothing recorded),
    // "create NAME" (the same with the report that NAME cannot be put in
    // place), or "state" (the set installed, the state file's flush
    // reported).
    std::string outcome;
  };
  // The members' three data flushes come first, then the journal's (the
  // fourth) and its directory's (the first fsync); after the moves "sub" and
  // the program's directory are flushed in that order; the state file's
  // fsync is the fourth.
  const std::vector<Case> cases = {
      {"fdatasync", "EIO", "1", "old set"},
      {"fdatasync", "EIO", "3", "old set"},
      {"fdatasync", "ENOSPC", "2", "old set"},
      {"fdatasync", "EIO", "4", "old set"},
      {"fsync", "EIO", "1", "old set"},
      {"fsync", "EIO", "2", "old set"},
      {"fsync", "EIO", "3", "old set"},
      {"fsync", "EIO", "4", "state"},
      // An interrupted flush is made again.
      {"fdatasync", "EINTR", "1", "installed"},
      // A move failing part-way: the moves made before it are undone. The
      // last member moves first; a plain rename marks the journal done.
      {"renameat2", "EIO", "1", "create legal.txt"},
      {"renameat2", "EIO", "2", "create sub/avvnames.dat"},
      {"renameat2", "EIO", "3", "create avvscan.dat"},
      {"renameat", "EIO", "1", "old set"},
      {"fdatasync", "EINVAL", "", "installed"},
      {"fsync", "EINVAL", "", "installed"},
      {"fsync", "EROFS", "1..2", "installed"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.syscall + " " + c.error + " " + c.when);
    const std::string recorded = "recorded\n1\n";
    for (const auto& [name, content] : {std::pair<std::string, std::string>{"avvscan.dat", "old"},
                                        {"legal.txt", "old legal"},
                                        {"tavrik.conf", recorded}}) {
      testing_support::WriteFile(ExeDir() + name, content);
      if (Packaged()) {
        ASSERT_EQ(::chown((ExeDir() + name).c_str(), kServiceUser, kServiceUser), 0);
      }
    }
    std::filesystem::remove_all(ExeDir() + "sub");
    testing_support::ZipArchive zip;
    zip.members.push_back(testing_support::FileMember("avvscan.dat", std::string(100000, 'n')));
    zip.members.push_back(testing_support::FileMember("sub/avvnames.dat", "names"));
    zip.members.push_back(testing_support::FileMember("legal.txt", "new legal"));
    const std::string digest = "digest" + std::to_string(++round);
    Publish(digest, "2001", "avvdat-2001.zip", "/p/", testing_support::BuildZip(zip));
    const auto before = testing_support::SnapshotTree(ExeDir(), SnapshotDetail::kEveryChange);
    std::string inject = "inject=" + c.syscall + ":error=" + c.error;
    if (!c.when.empty()) inject += ":when=" + c.when;

    const testing_support::ProcessResult result = RunVia(
        kStrace,
        {"-f", "-qq", "-o", "/dev/null", "-e", "trace=" + c.syscall, "-e", inject, ExePath()},
        options);

    const std::string state = testing_support::ReadFile(ExeDir() + "tavrik.conf");
    if (c.outcome == "installed") {
      EXPECT_EQ(result.out, InstalledLines());
      EXPECT_EQ(state, digest + "\n2001\n");
      EXPECT_EQ(testing_support::ReadFile(ExeDir() + "legal.txt"), "new legal");
    } else if (c.outcome == "state") {
      EXPECT_EQ(MaskAddresses(result.out),
                InstalledLines() + RaisedReport("EInOutError", "Disk Full."));
      EXPECT_EQ(testing_support::ReadFile(ExeDir() + "legal.txt"), "new legal");
    } else {
      const std::string report =
          c.outcome.rfind("create ", 0) == 0
              ? RaisedReport("EFCreateError",
                             "Unable to create file \"" + ExeDir() + c.outcome.substr(7) + "\".")
              : RaisedReport("EWriteError", "Stream write error.");
      EXPECT_EQ(MaskAddresses(result.out), CheckedLines() + "Update downloaded\n" + report);
      EXPECT_EQ(state, recorded);
      ExpectOldSetWhole(ExeDir(), before, "sub", "avvdat-2001.zip");
    }
  }
}

// A close that fails can mean the downloaded archive never reached the disk:
// the download fails as a write does, before anything is unpacked.
TEST_F(DurabilityTest, AFailingCloseOfTheDownloadedArchiveIsAWriteError) {
  ASSERT_EQ(::access(kStrace, X_OK), 0) << "strace is missing (scripts/lib.sh installs it)";
  const testing_support::ProcessOptions options = PackagedLayout();
  auto record_old_set = [this] {
    for (const char* name : {"avvscan.dat", "tavrik.conf"}) {
      std::filesystem::remove(ExeDir() + name);
      testing_support::WriteFile(ExeDir() + name, "recorded\n1\n");
      if (Packaged()) {
        ASSERT_EQ(::chown((ExeDir() + name).c_str(), kServiceUser, kServiceUser), 0);
      }
    }
    std::filesystem::remove(ExeDir() + "avvdat-2001.zip");
  };
  testing_support::ZipArchive zip;
  zip.members.push_back(testing_support::FileMember("avvscan.dat", "new"));
  Publish("0123456789abcdef", "2001", "avvdat-2001.zip", "/p/", testing_support::BuildZip(zip));
  const std::string archive = ExeDir() + "avvdat-2001.zip";

  // The body is written to a file without a name that is then linked in as
  // the archive: its close names no path a tracer could select. A first run,
  // traced only, tells which of the program's closes it is.
  record_old_set();
  const std::string trace = ExeDir() + "close-trace";
  RunVia(kStrace, {"-qq", "-y", "-o", trace, "-e", "trace=close,linkat", ExePath()}, options);
  std::string fd;
  int nth = 0, close_of_archive = 0;
  std::istringstream lines(testing_support::ReadFile(trace));
  for (std::string line; std::getline(lines, line);) {
    // The program names the archive by its bare name, in its working directory.
    if (line.rfind("linkat(", 0) == 0 && line.find("\"avvdat-2001.zip\"") != std::string::npos) {
      const std::size_t at = line.find("/proc/self/fd/");
      if (at != std::string::npos) fd = line.substr(at + 14, line.find('"', at) - at - 14);
    } else if (line.rfind("close(", 0) == 0) {
      ++nth;
      if (!fd.empty() && close_of_archive == 0 && line.rfind("close(" + fd + "<", 0) == 0) {
        close_of_archive = nth;
      }
    }
  }
  std::filesystem::remove(trace);
  ASSERT_NE(close_of_archive, 0) << "no close of the file linked in as " << archive;

  record_old_set();
  const auto before = testing_support::SnapshotTree(ExeDir(), SnapshotDetail::kEveryChange);
  const testing_support::ProcessResult result =
      RunVia(kStrace,
             {"-qq", "-o", "/dev/null", "-e", "trace=close", "-e",
              "inject=close:error=EIO:when=" + std::to_string(close_of_archive), ExePath()},
             options);

  EXPECT_EQ(MaskAddresses(result.out),
            CheckedLines() + RaisedReport("EWriteError", "Stream write error."));
  EXPECT_EQ(testing_support::ReadFile(ExeDir() + "tavrik.conf"), "recorded\n1\n");
  ExpectOldSetWhole(ExeDir(), before, "", "avvdat-2001.zip");
}

// A set of many files in several directories is flushed on several
// threads: the order holds, and any one failing flush ends the run with the
// report and the old set whole.
TEST_F(DurabilityTest, ManyFilesFlushedSideBySideKeepTheOrderAndAFailureKeepsTheOldSet) {
  ASSERT_EQ(::access(kStrace, X_OK), 0) << "strace is missing (scripts/lib.sh installs it)";
  const testing_support::ProcessOptions options = PackagedLayout();
  constexpr int kFiles = 100;
  constexpr int kDirectories = 5;
  const auto member = [](int i) {
    return "set/d" + std::to_string(i % kDirectories) + "/f" + std::to_string(i) + ".dat";
  };
  testing_support::WriteFile(ExeDir() + "tavrik.conf", "recorded\n1\n");
  if (Packaged()) {
    ASSERT_EQ(::chown((ExeDir() + "tavrik.conf").c_str(), kServiceUser, kServiceUser), 0);
  }
  testing_support::ZipArchive zip;
  for (int i = 0; i < kFiles; ++i) {
    zip.members.push_back(testing_support::FileMember(member(i), "file " + std::to_string(i)));
  }
  Publish("0123456789abcdef", "3001", "avvdat-3001.zip", "/p/", testing_support::BuildZip(zip));
  const auto before = testing_support::SnapshotTree(ExeDir(), SnapshotDetail::kEveryChange);

  // Every member's flush fails, whichever thread makes it.
  const testing_support::ProcessResult failed =
      RunVia(kStrace,
             {"-f", "-qq", "-o", "/dev/null", "-e", "trace=fdatasync", "-e",
              "inject=fdatasync:error=EIO", ExePath()},
             options);
  EXPECT_EQ(MaskAddresses(failed.out), CheckedLines() + "Update downloaded\n" +
                                           RaisedReport("EWriteError", "Stream write error."));
  EXPECT_EQ(testing_support::ReadFile(ExeDir() + "tavrik.conf"), "recorded\n1\n");
  ExpectOldSetWhole(ExeDir(), before, "set", "avvdat-3001.zip");
  EXPECT_FALSE(std::filesystem::exists(ExeDir() + "set")) << "the failed set's directory stayed";

  const std::string log = TempDirPath() + "/many.log";
  const testing_support::ProcessResult result = RunVia(
      kStrace, {"-f", "-y", "-qq", "-o", log, "-e", std::string(kTracedCalls), ExePath()}, options);
  ASSERT_EQ(result.out, InstalledLines()) << result.err;
  std::set<std::string> flushed;
  std::ptrdiff_t last_write_back = -1, first_flush = -1, last_flush = -1, first_move = -1,
                 last_move = -1, journal_done = -1;
  // The six directories made, flushed side by side after the moves.
  std::set<std::string> directories;
  std::vector<std::string> opened_again;
  const std::vector<std::string> lines = Lines(log);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string call = CallName(line);
    const auto at = static_cast<std::ptrdiff_t>(i);
    if (call == "sync_file_range") {
      last_write_back = at;
    } else if (call == "fdatasync" && BaseName(FirstFdPath(line)).rfind(".tavrik-", 0) == 0 &&
               BaseName(FirstFdPath(line)) != ".tavrik-journal") {
      EXPECT_NE(line.find(") = 0"), std::string::npos) << line;
      flushed.insert(BaseName(FirstFdPath(line)));
      if (first_flush == -1) first_flush = at;
      last_flush = at;
    } else if (call == "renameat2" && FirstQuoted(line).rfind(".tavrik-", 0) == 0) {
      if (first_move == -1) first_move = at;
      last_move = at;
    } else if (const std::string path = FirstFdPath(line);
               call == "fsync" &&
               (path.ends_with("/set") || path.substr(0, path.rfind('/')).ends_with("/set"))) {
      EXPECT_NE(line.find(") = 0"), std::string::npos) << line;
      EXPECT_LT(last_move, at) << line;
      EXPECT_EQ(journal_done, -1) << line;
      directories.insert(path);
    } else if (call.rfind("rename", 0) == 0 && FirstQuoted(line) == ".tavrik-journal") {
      journal_done = at;
    } else if (call == "openat" && common::IsTemporaryName(FirstQuoted(line)) &&
               line.find("O_CREAT") == std::string::npos) {
      opened_again.push_back(line);
    }
  }
  // Each staged file is flushed through the descriptor it was made with,
  // where the descriptor limit (the run inherits this process's) leaves
  // room for them all.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur >= 2048) {
    EXPECT_EQ(opened_again, std::vector<std::string>());
  }
  EXPECT_EQ(directories.size(), static_cast<std::size_t>(kDirectories + 1));
  EXPECT_NE(journal_done, -1);
  EXPECT_EQ(flushed.size(), static_cast<std::size_t>(kFiles));
  EXPECT_LT(last_write_back, first_flush);
  EXPECT_LT(last_flush, first_move);
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_EQ(testing_support::ReadFile(ExeDir() + member(i)), "file " + std::to_string(i));
  }
}

}  // namespace
