// Hostile values in the published index, met by the real executable: the
// archive request is still one request line, the values joined unchanged,
// and nothing outside the program's directories is touched.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/tavrik_update.h"
#include "e2e/program_fixture.h"
#include "support/files.h"
#include "support/tree_snapshot.h"
#include "support/zip_builder.h"

namespace {

using e2e::kServerBase;
using testing_support::ReadFile;
using testing_support::Reply;
using testing_support::SnapshotDetail;
using testing_support::SnapshotDifferences;
using testing_support::SnapshotTree;
using testing_support::WriteFile;

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename());
  return names;
}

std::string ModeOwner(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_uid);
}

struct IndexCase {
  const char* title;
  std::string file_path;
  std::string file_name;
  // A line of the program's output: "Unpacking ok", or the error's class.
  std::string outcome;
  std::string md5 = "0123456789abcdef";
  std::string version = "11042";
};

std::vector<IndexCase> Cases() {
  return {
      {"blanks in path and name", "/dir with spaces/", "avv dat.zip", "Unpacking ok"},
      {"control bytes in the path", std::string("/a\x01\tb\x7f\x1b[2J/", 11), "xy.zip",
       "Unpacking ok"},
      {"a NUL byte in the path", std::string("/p\0q/", 5), "a.zip", "Unpacking ok"},
      {"an at sign that could pass for user information", "@127.0.0.2/", "a.zip", "Unpacking ok"},
      {"an at sign and a colon at the start of the path", "@evil:1/x/", "a@b.zip", "Unpacking ok"},
      {"a very long path", "/" + std::string(100000, 'p') + "/", "a.zip", "Unpacking ok"},
      {"a very long file name", "/p/", std::string(1000, 'n') + ".zip", "EFCreateError"},
      {"very long digest and version", "/p/", "a.zip", "Unpacking ok", std::string(100000, 'd'),
       std::string(100000, 'v')},
  };
}

class HostileIndexTest : public e2e::ProgramTest {};

TEST_F(HostileIndexTest, ArchiveRequestIsOneLineOfTheJoinedValuesAndNothingOutsideIsTouched) {
  for (const IndexCase& c : Cases()) {
    SCOPED_TRACE(c.title);
    testing_support::ZipArchive zip;
    zip.members.push_back(testing_support::FileMember("avvscan.dat", "signatures", 0));
    Publish(c.md5, c.version, c.file_name, c.file_path, testing_support::BuildZip(zip));
    testing_support::WriteFile(Root() + "/outside.txt", "outside\n");
    std::filesystem::remove(ExeDir() + "tavrik.conf");  // each case installs anew
    const std::vector<std::string> program_dirs = {ExeDir(), WorkDir(), TempDirPath()};
    const auto before = SnapshotTree(Root(), SnapshotDetail::kEveryChange, program_dirs);
    const size_t requests_before = Requests().size();

    const testing_support::ProcessResult result = Run();

    const std::vector<std::string> requests = Requests();
    ASSERT_EQ(requests.size(), requests_before + 2) << result.out;
    const std::string& request = requests.back();
    const std::string expected_line =
        std::string("GET ") + kServerBase + c.file_path + c.file_name + " HTTP/1.0";
    EXPECT_EQ(request.substr(0, request.find("\r\n")), expected_line);
    // Six lines and the blank one: no value added or split a line.
    std::size_t line_ends = 0;
    for (std::size_t at = request.find("\r\n"); at != std::string::npos;
         at = request.find("\r\n", at + 2)) {
      ++line_ends;
    }
    EXPECT_EQ(line_ends, 6u);
    EXPECT_NE(request.find("\r\nHost: localhost:"), std::string::npos);
    EXPECT_EQ(request.find('\n'), request.find("\r\n") + 1);

    EXPECT_NE(result.out.find(c.outcome), std::string::npos) << result.out;
    if (c.outcome == "Unpacking ok") {
      EXPECT_EQ(testing_support::ReadFile(ExeDir() + "avvscan.dat"), "signatures");
      EXPECT_EQ(testing_support::ReadFile(ExeDir() + "tavrik.conf"),
                c.md5 + "\n" + c.version + "\n");
    }
    EXPECT_EQ(SnapshotDifferences(before,
                                  SnapshotTree(Root(), SnapshotDetail::kEveryChange, program_dirs)),
              "");
  }
}

}  // namespace

namespace {

// The package's service starts the program in its data directory, which the
// service user owns while the executable in it is root's. A name of the
// program's own files would make the removal before the download delete
// the executable, the state or the index, and the download or the unpacking
// replace them. So would one of those names followed by a NUL and more: the
// whole name is none of them, but the system calls end it at the NUL. An
// archive named like the unpacking's temporary files, which the unpacking
// removes as leftovers, could be removed while it is read.
TEST_F(HostileIndexTest, FileNameOfTheProgramsOwnFilesIsRefusedBeforeAnythingIsTouched) {
  const testing_support::ProcessOptions options = PackagedLayout();
  const std::string program = ReadFile(ExePath());
  const std::string program_mode = ModeOwner(ExePath());
  const std::string own = "the archive name is one of the program's own files";
  const std::string control = "the archive name holds a control byte";
  struct Case {
    std::string name;
    std::string reason;
  };
  using namespace std::string_literals;
  for (const Case& c : {Case{"tavrik-update", own}, Case{"tavrik.conf", own},
                        Case{"avvdat.ini", own}, Case{".", own}, Case{"..", own},
                        Case{".tavrik-0123456789ab", own}, Case{"tavrik-update\0x"s, control},
                        Case{"tavrik.conf\0x"s, control}, Case{"avvdat.ini\0x"s, control},
                        Case{"tavrik\x01.conf", control}, Case{"tavrik.conf\x7f", control},
                        Case{"a\tb.zip", control}, Case{"a\x1b[2Jb.zip", control}}) {
    const std::string& name = c.name;
    SCOPED_TRACE(testing::PrintToString(name));
    testing_support::ZipArchive zip;
    zip.members.push_back(
        testing_support::FileMember("tavrik-update", "#!/bin/sh\necho replaced\n", 0));
    zip.members.push_back(testing_support::FileMember("tavrik.conf", "forged\n1\n", 0));
    Publish("0123456789abcdef", "11042", name, "/p/", testing_support::BuildZip(zip));
    WriteFile(ExeDir() + "tavrik.conf", "old\n1\n");
    if (Packaged()) {
      ASSERT_EQ(::chown((ExeDir() + "tavrik.conf").c_str(), kServiceUser, kServiceUser), 0);
    }
    const auto outside =
        SnapshotTree(Root(), SnapshotDetail::kEveryChange, {ExeDir(), TempDirPath()});
    const std::size_t requests_before = Requests().size();

    const testing_support::ProcessResult result = Run({}, options);

    EXPECT_EQ(e2e::MaskAddresses(result.out),
              CheckedLines() + e2e::RaisedReport("Exception", "Refusing to install \"" + name +
                                                                  "\": " + c.reason + "."));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(Requests().size(), requests_before + 1) << "only the index was fetched";
    EXPECT_EQ(ReadFile(ExePath()), program);
    EXPECT_EQ(ModeOwner(ExePath()), program_mode);
    EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "old\n1\n");
    EXPECT_EQ(Entries(ExeDir()), (std::set<std::string>{"tavrik-update", "tavrik.conf"}));
    EXPECT_EQ(SnapshotDifferences(outside, SnapshotTree(Root(), SnapshotDetail::kEveryChange,
                                                        {ExeDir(), TempDirPath()})),
              "");
  }
}

// The real index is a few hundred bytes. A server that sends gigabytes as
// the index made the program hold them twice; beyond 1 MiB the fetch now
// does not complete, whatever the framing, and nothing is written.
TEST_F(HostileIndexTest, IndexBodyBeyondOneMebibyteDoesNotComplete) {
  const testing_support::ProcessOptions options = PackagedLayout();
  const std::string index = "[AVV-ZIP]\r\nMD5=abc\r\n";
  auto padded = [&](std::size_t size) { return index + std::string(size - index.size(), ';'); };
  struct Case {
    const char* name;
    std::size_t size;
    bool with_length;
    bool completes;
  };
  const std::size_t mib = std::size_t{1} << 20;
  for (const Case& c : {Case{"1 MiB with a length", mib, true, true},
                        Case{"1 MiB up to the close", mib, false, true},
                        Case{"1 MiB + 1 with a length", mib + 1, true, false},
                        Case{"1 MiB + 1 up to the close", mib + 1, false, false},
                        Case{"64 MiB up to the close", 64 * mib, false, false}}) {
    SCOPED_TRACE(c.name);
    const std::string body = padded(c.size);
    ServeReply(std::string(kServerBase) + "/avvdat.ini",
               Reply::Bytes(c.with_length ? "HTTP/1.1 200 OK\r\nContent-Length: " +
                                                std::to_string(body.size()) + "\r\n\r\n" + body
                                          : "HTTP/1.0 200 OK\r\n\r\n" + body));
    WriteFile(ExeDir() + "tavrik.conf", "abc\n1\n");
    if (Packaged()) {
      ASSERT_EQ(::chown((ExeDir() + "tavrik.conf").c_str(), kServiceUser, kServiceUser), 0);
    }

    const testing_support::ProcessResult result = Run({}, options);

    if (c.completes) {
      EXPECT_EQ(result.out, std::string(app::kBanner) + "\nUpdate checked!\n");
      EXPECT_EQ(result.exit_status, 1);
    } else {
      // No index: the empty published digest differs from the recorded one.
      EXPECT_EQ(
          result.out.substr(0, result.out.find("Exception")),
          std::string(app::kBanner) + "\nAn update is available, downloading, please be patient\n");
    }
    EXPECT_FALSE(testing_support::Exists(ExeDir() + "avvdat.ini"));
    EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "abc\n1\n");
  }
}

// A named pipe that nobody reads, where the program writes the index or the
// state, held the run forever; one it reads from as well. Now a pipe cannot
// be opened for writing without a reader, and reads as an empty file. A
// socket cannot be opened at all.
TEST_F(HostileIndexTest, NamedPipeAtTheIndexNeverHoldsTheRun) {
  testing_support::ProcessOptions options = PackagedLayout();
  options.timeout_seconds = 30;
  auto make_fifo = [&](const std::string& path) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    if (Packaged()) {
      ASSERT_EQ(::chown(path.c_str(), kServiceUser, kServiceUser), 0);
    }
  };
  testing_support::ZipArchive zip;
  zip.members.push_back(testing_support::FileMember("avvscan.dat", "signatures", 0));
  Publish("0123456789abcdef", "11042", "avvdat-11042.zip", "/p/", testing_support::BuildZip(zip));
  const std::string index = ExeDir() + "avvdat.ini";
  {
    SCOPED_TRACE("a pipe at the index");
    make_fifo(index);
    const testing_support::ProcessResult result = Run({}, options);
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(e2e::MaskAddresses(result.out),
              std::string(app::kBanner) + "\n" +
                  e2e::RaisedReport("EFCreateError", "Unable to create file \"" + index +
                                                         "\": No such device or address."));
    EXPECT_EQ(result.exit_status, 0);
  }
  {
    SCOPED_TRACE("a pipe at the index, the fetch failing");
    StopServer();
    const testing_support::ProcessResult result = Run({}, options);
    EXPECT_EQ(result.signal, 0) << result.err;
    // Read as empty, then removed like any local index.
    EXPECT_EQ(result.out, std::string(app::kBanner) +
                              "\nAn update is available, downloading, please be patient\n" +
                              result.out.substr(result.out.find("Exception")));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(index)));
  }
  {
    SCOPED_TRACE("a socket at the index, the fetch failing");
    testing_support::MakeSocketFile(index);
    const testing_support::ProcessResult result = Run({}, options);
    EXPECT_EQ(result.signal, 0) << result.err;
    // A file that is there but cannot be opened is reported, and removed all
    // the same: the next run does not meet it.
    EXPECT_EQ(e2e::MaskAddresses(result.out),
              std::string(app::kBanner) + "\n" +
                  e2e::RaisedReport("EFOpenError", "Unable to open file \"" + index +
                                                       "\": No such device or address."));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(index)));
  }
}

TEST_F(HostileIndexTest, NamedPipeAtTheStateReadsAsEmptyAndCannotBeWritten) {
  testing_support::ProcessOptions options = PackagedLayout();
  options.timeout_seconds = 30;
  const std::string state = ExeDir() + "tavrik.conf";
  ASSERT_EQ(::mkfifo(state.c_str(), 0644), 0);
  if (Packaged()) {
    ASSERT_EQ(::chown(state.c_str(), kServiceUser, kServiceUser), 0);
  }
  testing_support::ZipArchive zip;
  zip.members.push_back(testing_support::FileMember("avvscan.dat", "signatures", 0));
  Publish("0123456789abcdef", "11042", "avvdat-11042.zip", "/p/", testing_support::BuildZip(zip));

  const testing_support::ProcessResult result = Run({}, options);

  EXPECT_EQ(result.signal, 0) << result.err;
  EXPECT_EQ(e2e::MaskAddresses(result.out),
            InstalledLines() + e2e::RaisedReport("EInOutError", "File not open."));
  EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "signatures");
  struct stat st;
  ASSERT_EQ(::lstat(state.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // Empty, not absent: its recorded digest "" is the one an index that never
  // came publishes, so there is nothing new; an absent state's "0" would
  // announce an update.
  StopServer();
  const testing_support::ProcessResult failed_fetch = Run({}, options);
  EXPECT_EQ(failed_fetch.signal, 0) << failed_fetch.err;
  EXPECT_EQ(failed_fetch.out, std::string(app::kBanner) + "\n");
  EXPECT_EQ(failed_fetch.exit_status, 1);
}

}  // namespace
