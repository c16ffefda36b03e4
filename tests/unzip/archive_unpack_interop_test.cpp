// Archives made by real tools unpack to the tree they were made from.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "support/files.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/tree_snapshot.h"
#include "unzip/archive_unpack.h"

namespace {

using namespace testing_support;

std::string FindTool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
    std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

class RealTools : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    namespace fs = std::filesystem;
    fs::create_directories(src_ + "/sub/deeper");
    fs::create_directories(src_ + "/empty");
    std::mt19937 gen(9);
    std::string noise(300000, '\0');
    for (char& c : noise) c = static_cast<char>(gen());
    std::string text;
    for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of the signature set\n";
    WriteFile(src_ + "/noise.bin", noise);
    WriteFile(src_ + "/text.dat", text);
    WriteFile(src_ + "/tiny", "t");
    WriteFile(src_ + "/sub/deeper/file.txt", "deep");
    ::chmod((src_ + "/sub/deeper/file.txt").c_str(), 0640);
    WriteFile(src_ + "/run.sh", "#!/bin/sh\n");
    ::chmod((src_ + "/run.sh").c_str(), 0755);
    fs::create_symlink("sub/deeper/file.txt", src_ + "/link");
    fs::create_directory_symlink("sub", src_ + "/dirlink");
  }
  void TearDown() override { ::umask(old_umask_); }

  // Makes an archive with `tool args` run in the source directory.
  void Make(const std::string& tool, const std::vector<std::string>& args) {
    const std::string program = FindTool(tool);
    if (program.empty()) GTEST_SKIP() << tool << " is not installed";
    ProcessOptions options;
    options.cwd = src_;
    options.timeout_seconds = 30;
    const ProcessResult r = RunProcess(program, args, options);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  }

  // The output directory exists, as the program's own directory does: a
  // link listed first would otherwise find no directory to be made in.
  void ExpectSameTree() {
    std::filesystem::create_directory(out_);
    unzip::UnpackArchive(archive_, out_);
    EXPECT_EQ(SnapshotTree(out_), SnapshotTree(src_));
  }

  ScratchDir scratch_;
  std::string src_ = scratch_ / "src";
  std::string archive_ = scratch_ / "a.zip";
  std::string out_ = scratch_ / "out";
  mode_t old_umask_ = 0;
};

TEST_F(RealTools, InfoZipArchiveWithLinksUnpacksToItsTree) {
  Make("zip", {"-q", "-r", "-y", archive_, "."});
  ExpectSameTree();
}

TEST_F(RealTools, StoredInfoZipArchiveUnpacksToItsTree) {
  Make("zip", {"-q", "-0", "-r", "-y", archive_, "."});
  ExpectSameTree();
}

TEST_F(RealTools, ForcedZip64InfoZipArchiveUnpacksToItsTree) {
  Make("zip", {"-q", "-fz", "-r", "-y", archive_, "."});
  ExpectSameTree();
}

TEST_F(RealTools, SelfExtractingInfoZipArchiveUnpacksToItsTree) {
  // A stub before the archive, and the offsets adjusted to it, as a
  // self-extractor is made.
  const std::string plain = scratch_ / "plain.zip";
  Make("zip", {"-q", "-r", "-y", plain, "."});
  WriteFile(archive_, std::string(70000, '#') + ReadFile(plain));
  Make("zip", {"-q", "-A", archive_});
  ExpectSameTree();
}

TEST_F(RealTools, BsdtarArchiveUnpacksToItsTree) {
  // bsdtar follows each member's data with a data descriptor.
  Make("bsdtar", {"--format", "zip", "-cf", archive_, "."});
  ExpectSameTree();
}

TEST_F(RealTools, PythonZip64ArchiveWithLinksUnpacksToItsTree) {
  // Lowered limits make the module write genuine ZIP64 records (end record,
  // locator and extra fields) for this small tree.
  const std::string script = R"(
import os, stat, sys, zipfile
zipfile.ZIP64_LIMIT = 100
zipfile.ZIP_FILECOUNT_LIMIT = 2
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, allowZip64=True) as z:
    for root, dirs, files in os.walk('.'):
        for name in sorted(dirs) + sorted(files):
            path = os.path.join(root, name)[2:]
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                info = zipfile.ZipInfo(path)
                info.create_system = 3
                info.external_attr = st.st_mode << 16
                z.writestr(info, os.readlink(path))
            elif stat.S_ISDIR(st.st_mode):
                z.write(path)
            else:
                z.write(path)
)";
  WriteFile(scratch_ / "make.py", script);
  Make("python3", {scratch_ / "make.py", archive_});
  ExpectSameTree();
}

}  // namespace
