// The fixture of the archive unpacking tests: a scratch directory holding
// the archive and the output directory, the umask 022 during each test,
// and small helpers for listings, modes, random contents and unpacking as
// an ordinary user.
#ifndef TESTS_UNZIP_UNPACK_FIXTURE_H_
#define TESTS_UNZIP_UNPACK_FIXTURE_H_

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/errors.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/zip_builder.h"
#include "unzip/archive_unpack.h"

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

// An ordinary user's id, for what root may do but the service user may not.
inline constexpr uid_t kOrdinaryUser = 65534;

// Runs `body` in a child process; its result is the child's exit status (-1
// when it did not exit).
inline int RunInChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// UnpackArchive as a child's exit status: 0 when it returned, 2 when it
// raised.
inline int UnpackStatus(const std::string& archive, const std::string& out) {
  try {
    unzip::UnpackArchive(archive, out);
  } catch (...) {
    return 2;
  }
  return 0;
}

// Unpacks `archive` into `out` as `user` (its group the same id) in a child
// when running as root, else as the current user here: "ok", or the class
// and message of the error ("EFCreateError: Unable to ...").
inline std::string UnpackAsUser(const std::string& archive, const std::string& out, uid_t user,
                                const std::vector<std::string>& own_files = {}) {
  const auto unpack = [&]() -> std::string {
    try {
      unzip::UnpackArchive(archive, out, own_files);
    } catch (const common::Exception& e) {
      return std::string(e.ClassName()) + ": " + e.message();
    }
    return "ok";
  };
  if (::geteuid() != 0) return unpack();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::string result =
        ::setgid(user) != 0 || ::setuid(user) != 0 ? std::string("setuid failed") : unpack();
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string result;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
    result.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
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
