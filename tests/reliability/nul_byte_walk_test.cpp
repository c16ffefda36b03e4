// A NUL byte from the server at each place where its bytes meet the system,
// met by the real executable. The system's interfaces take C strings, which
// end at the first NUL: a path or a line cut there would name something
// else. Each place either refuses the NUL or carries the bytes as they are,
// never cut. What cannot carry a NUL at all is not run here: the arguments
// and the environment (execve's strings end at a NUL), the executable's path
// (a link the kernel reads), and the host and port of the fetch (the build's
// base URL; the fetch refuses a NUL there too, tests/fetch/url_fetch_test).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "e2e/program_fixture.h"
#include "support/files.h"
#include "support/zip_builder.h"

namespace {

using namespace std::string_literals;
using testing_support::Exists;
using testing_support::FileMember;
using testing_support::LinkMember;
using testing_support::ReadFile;
using testing_support::WriteFile;
using testing_support::ZipArchive;

class NulByteWalkTest : public e2e::ProgramTest {};

TEST_F(NulByteWalkTest, NulFromTheServerIsRefusedOrCarriedWholeNeverCut) {
  const std::string state = "old\n1\n";
  const ZipArchive plain_set = {{FileMember("avvscan.dat", "signatures")}};
  std::size_t requests_before = 0;
  struct Place {
    const char* place;  // the value, and the system interface it would reach
    std::string file_name = "a.zip";
    std::string file_path = "/p/";
    std::string md5 = "digest";
    std::string version = "1001";
    ZipArchive archive;
    std::string tail;                     // the output after the announcement, addresses masked
    std::function<void()> check = [] {};  // the files and requests afterwards
  };
  const Place places[] = {
      {"FileName: the removals before the download and after the unpacking (unlink), the "
       "download's file (open), the unpacking's archive (open)",
       "a.zip\0x"s, "/p/", "digest", "1001", plain_set,
       e2e::RaisedReport("Exception",
                         "Refusing to install \"a.zip\0x\": the archive name holds a control "
                         "byte."s),
       [&] {
         EXPECT_EQ(ReadFile(ExeDir() + "a.zip"), "beside the program");
         EXPECT_EQ(ReadFile(WorkDir() + "/a.zip"), "in the working directory");
         EXPECT_EQ(ReadFile(TempDirPath() + "/a.zip"), "in the temporary directory");
         EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), state);
         EXPECT_EQ(Requests().size(), requests_before + 1) << "only the index was fetched";
       }},
      {"FilePath: the archive's request line (bytes on the connection)", "a.zip", "/p\0q/"s,
       "digest", "1001", plain_set, "Update downloaded\nUnpacking ok\n",
       [&] {
         EXPECT_EQ(RequestLines().back(),
                   std::string("GET ") + e2e::kServerBase + "/p\0q/a.zip HTTP/1.0"s);
         EXPECT_EQ(ReadFile(ExeDir() + "avvscan.dat"), "signatures");
       }},
      {"MD5 and DATVersion: the state file's lines (bytes written), and the next check", "a.zip",
       "/p/", "dig\0est"s, "10\0 01"s, plain_set, "Update downloaded\nUnpacking ok\n",
       [&] {
         EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), "dig\0est\n10\0 01\n"s);
         // The recorded digest is read back whole: nothing new now.
         const testing_support::ProcessResult rerun = Run();
         EXPECT_EQ(rerun.exit_status, 1) << rerun.out;
       }},
      {"a member's name: the unpacking's open below the program's directory", "a.zip", "/p/",
       "digest", "1001", ZipArchive{{FileMember("avvscan.dat\0x"s, "forged")}},
       "Update downloaded\n" +
           e2e::RaisedReport("EZipError",
                             "Cannot unzip item \"avvscan.dat\0x\" : its name holds a NUL byte."s),
       [&] {
         EXPECT_FALSE(Exists(ExeDir() + "avvscan.dat"));
         EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), state);
       }},
      {"a link's target: the link made below the program's directory", "a.zip", "/p/", "digest",
       "1001", ZipArchive{{LinkMember("avvlink", "tavrik.conf\0x"s)}},
       "Update downloaded\n" + e2e::RaisedReport("EZipError",
                                                 "Cannot unzip item \"avvlink\" : its link target "
                                                 "holds a NUL byte."),
       [&] {
         EXPECT_FALSE(std::filesystem::is_symlink(ExeDir() + "avvlink"));
         EXPECT_EQ(ReadFile(ExeDir() + "tavrik.conf"), state);
       }},
  };
  for (const Place& p : places) {
    SCOPED_TRACE(p.place);
    for (const auto& entry : std::filesystem::directory_iterator(ExeDir())) {
      if (entry.path().filename() != "tavrik-update") std::filesystem::remove_all(entry.path());
    }
    WriteFile(ExeDir() + "tavrik.conf", state);
    WriteFile(ExeDir() + "a.zip", "beside the program");
    WriteFile(WorkDir() + "/a.zip", "in the working directory");
    WriteFile(TempDirPath() + "/a.zip", "in the temporary directory");
    Publish(p.md5, p.version, p.file_name, p.file_path, testing_support::BuildZip(p.archive));

    requests_before = Requests().size();

    const testing_support::ProcessResult result = Run();

    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(e2e::MaskAddresses(result.out), CheckedLines() + p.tail);
    p.check();
  }
}

}  // namespace
