// Durable across a power cut: the state file may name the new set only once
// every installed member is on the disk, and it is itself flushed before the
// run ends. Checked on the system calls of the real executable, traced with
// strace, in the packaged layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/program_fixture.h"
#include "support/files.h"
#include "support/zip_builder.h"

namespace {

constexpr const char* kStrace = "/usr/bin/strace";
constexpr std::string_view kTracedCalls =
    "trace=openat,write,pwrite64,writev,rename,renameat,renameat2,linkat,fchmod,fchmodat,"
    "utimensat,ftruncate,symlinkat,mkdirat,fallocate,syncfs,fsync,fdatasync";

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The system call a strace line records: "1234  name(args) = result".
std::string CallName(const std::string& line) {
  std::size_t at = line.find_first_not_of("0123456789 ");
  if (at == std::string::npos) return "";
  return line.substr(at, line.find('(', at) - at);
}

bool ChangesAFile(const std::string& call) {
  static const std::vector<std::string> kChanging = {
      "write",  "pwrite64", "writev",    "rename",    "renameat",  "renameat2", "linkat",
      "fchmod", "fchmodat", "utimensat", "ftruncate", "symlinkat", "mkdirat",   "fallocate"};
  return std::find(kChanging.begin(), kChanging.end(), call) != kChanging.end();
}

class DurabilityTest : public e2e::ProgramTest {};

TEST_F(DurabilityTest, StateIsWrittenOnlyAfterTheMembersAreOnDiskAndIsFlushedItself) {
  ASSERT_EQ(::access(kStrace, X_OK), 0) << "strace is missing (scripts/lib.sh installs it)";
  const testing_support::ProcessOptions options = PackagedLayout();
  testing_support::ZipArchive zip;
  zip.members.push_back(testing_support::FileMember("avvscan.dat", std::string(300000, 's'), 0));
  zip.members.push_back(testing_support::FileMember("sub/avvnames.dat", "names", 0));
  Publish("0123456789abcdef", "11042", "avvdat-11042.zip", "/p/", testing_support::BuildZip(zip));
  const std::string log = TempDirPath() + "/calls.log";

  const testing_support::ProcessResult result = RunVia(
      kStrace, {"-f", "-y", "-qq", "-o", log, "-e", std::string(kTracedCalls), ExePath()}, options);

  ASSERT_EQ(result.out, InstalledLines()) << result.err;
  ASSERT_EQ(testing_support::ReadFile(ExeDir() + "tavrik.conf"), "0123456789abcdef\n11042\n");
  const std::string state = ExeDir() + "tavrik.conf";
  const std::string state_fd = "<" + state + ">";
  std::ptrdiff_t flush = -1, last_member_change = -1, state_open = -1, state_write = -1,
                 state_sync = -1;
  const std::vector<std::string> lines = Lines(log);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    const std::string call = CallName(line);
    const auto at = static_cast<std::ptrdiff_t>(i);
    if (call == "syncfs") {
      EXPECT_EQ(flush, -1) << "a second flush: " << line;
      EXPECT_NE(line.find(") = 0"), std::string::npos) << line;
      flush = at;
    } else if (call == "openat" && line.find("\"" + state + "\", O_WRONLY") != std::string::npos) {
      state_open = at;
    } else if (call == "write" && line.find(state_fd) != std::string::npos) {
      state_write = at;
    } else if ((call == "fsync" || call == "fdatasync") &&
               line.find(state_fd) != std::string::npos) {
      EXPECT_NE(line.find(") = 0"), std::string::npos) << line;
      state_sync = at;
    } else if (ChangesAFile(call) && line.find(ExeDir()) != std::string::npos &&
               line.find(state) == std::string::npos &&
               line.find(ExeDir() + "avvdat.ini") == std::string::npos) {
      last_member_change = at;
    }
  }
  ASSERT_NE(last_member_change, -1) << "no member was seen being written";
  ASSERT_NE(flush, -1) << "the file system was never flushed";
  EXPECT_LT(last_member_change, flush) << lines[static_cast<std::size_t>(last_member_change)];
  EXPECT_LT(flush, state_open);
  EXPECT_LT(state_open, state_write);
  EXPECT_LT(state_write, state_sync) << "the state file was not flushed after its lines";
}

}  // namespace
