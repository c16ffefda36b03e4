// Fixtures shared by the application tests: output captured in a real file,
// a scope that drops root's privileges so permission checks apply, and one
// that changes the working directory.
#ifndef TESTS_APP_APP_TEST_SUPPORT_H_
#define TESTS_APP_APP_TEST_SUPPORT_H_

#include <string>

#include "app/console.h"
#include "common/posix_file.h"
#include "support/scoped_env.h"

namespace app_test {

// A literal's bytes, NULs included.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// A Console writing into an anonymous in-memory file (not a terminal, so
// block-buffered). text() flushes and returns everything written so far.
class CapturedOutput {
 public:
  CapturedOutput();
  app::Console& console() { return console_; }
  std::string text();
  // What reached the file, without flushing.
  std::string written() const;

 private:
  common::UniqueFd fd_;
  app::Console console_;
};

// While alive, the effective user is "nobody" when the tests run as root, so
// that missing permissions take effect; a no-op otherwise.
class ScopedUnprivileged {
 public:
  ScopedUnprivileged();
  ~ScopedUnprivileged();
  ScopedUnprivileged(const ScopedUnprivileged&) = delete;
  ScopedUnprivileged& operator=(const ScopedUnprivileged&) = delete;

 private:
  bool dropped_ = false;
};

// Makes `path` and everything below reachable by any user (for tests that
// drop privileges inside a scratch directory).
void OpenToEveryone(const std::string& path);

// While alive, the working directory is `dir`.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::string previous_;
};

using testing_support::ScopedEnv;

}  // namespace app_test

#endif  // TESTS_APP_APP_TEST_SUPPORT_H_
