// Hostile values in the published index, met by the real executable: the
// archive request is still one request line, the values joined unchanged,
// and nothing outside the program's directories is touched.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e/program_fixture.h"
#include "support/files.h"
#include "support/tree_snapshot.h"
#include "support/zip_builder.h"

namespace {

using e2e::kServerBase;
using testing_support::SnapshotDetail;
using testing_support::SnapshotDifferences;
using testing_support::SnapshotTree;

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
      {"control bytes in path and name", std::string("/a\x01\tb\x7f\x1b[2J/", 11), "x\x02y.zip",
       "Unpacking ok"},
      {"a NUL byte in the file name", "/p/", std::string("x\0y.zip", 7), "EFCreateError"},
      {"an at sign that could pass for user information", "@127.0.0.2/", "a.zip", "Unpacking ok"},
      {"an at sign and a colon at the start of the path", "@evil:1/x/", "a@b.zip", "Unpacking ok"},
      {"a file name of one dot", "/p/", ".", "EFCreateError"},
      {"a file name of two dots", "/p/", "..", "EFCreateError"},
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
