/*
 * Captures output by giving the console a memory file and reading that file back, and changes
 * process-wide state, the effective ids or the working directory, for the life of a scope. Failure
 * on entry throws. On exit a destructor must not throw, so failing to regain root aborts, while
 * failing to return to the old directory is ignored.
 */
#include "app_test_support.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace app_test {

namespace {

constexpr uid_t kNobody = 65534;

int MakeMemoryFile() {
  const int fd = ::memfd_create("captured-output", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error("memfd_create failed");
  return fd;
}

}  // namespace

CapturedOutput::CapturedOutput() : fd_(MakeMemoryFile()), console_(fd_.get()) {}

std::string CapturedOutput::text() {
  console_.Flush();
  return written();
}

std::string CapturedOutput::written() const {
  std::string out;
  char buffer[4096];
  // pread takes its own offset, so reading leaves the file position where the next write
  // continues.
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd_.get(), buffer, sizeof buffer, offset);
    if (n < 0) throw std::runtime_error("pread failed");
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

ScopedUnprivileged::ScopedUnprivileged() {
  if (::geteuid() != 0) return;
  // The group changes first, because without root's effective id setegid would be refused; the
  // destructor regains the user first for the same reason.
  if (::setegid(kNobody) != 0 || ::seteuid(kNobody) != 0) {
    throw std::runtime_error("cannot drop privileges");
  }
  dropped_ = true;
}

ScopedUnprivileged::~ScopedUnprivileged() {
  if (!dropped_) return;
  if (::seteuid(0) != 0 || ::setegid(0) != 0) std::abort();
}

void OpenToEveryone(const std::string& path) {
  namespace fs = std::filesystem;
  fs::permissions(path, fs::perms::all);
  for (const auto& entry : fs::recursive_directory_iterator(path)) {
    // permissions() follows links, so a link's target outside the tree would be changed.
    if (!entry.is_symlink()) fs::permissions(entry.path(), fs::perms::all);
  }
}

ScopedWorkingDir::ScopedWorkingDir(const std::string& dir)
    : previous_(std::filesystem::current_path().string()) {
  std::filesystem::current_path(dir);
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ec;
  std::filesystem::current_path(previous_, ec);
}

}  // namespace app_test
