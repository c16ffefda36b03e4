// The fixture of the archive unpacking tests: a scratch directory holding
// the archive and the output directory, the umask 022 during each test,
// and small helpers for listings, modes and random contents.
#ifndef TESTS_UNZIP_UNPACK_FIXTURE_H_
#define TESTS_UNZIP_UNPACK_FIXTURE_H_

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <set>

#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/zip_builder.h"

namespace unzip_test {

using namespace testing_support;

inline std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

inline std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.insert(e.path().string().substr(dir.size() + 1));
  }
  return names;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

inline std::time_t MtimeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtime;
}

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  void Write(const ZipArchive& a) { WriteFile(archive_, BuildZip(a)); }

  ScratchDir scratch_;
  std::string archive_ = scratch_ / "a.zip";
  std::string out_ = scratch_ / "out";
  mode_t old_umask_ = 0;
};

}  // namespace unzip_test

#endif  // TESTS_UNZIP_UNPACK_FIXTURE_H_
