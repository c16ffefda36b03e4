#include "fetch/body_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/lock_holder.h"
#include "common/program_texts.h"
#include "common/sys_error.h"
#include "common/temporary_name.h"
#include "fetch/url_fetch_internal.h"

namespace fetch {

namespace {

// With the system's reason, where a member the unpacking cannot create is
// named by its path alone: the two texts are the two file layers' own.
constexpr std::string_view kCreateErrorMessage = "Unable to create file \"%s\": %s";

// How many fresh names a named temporary file gets before giving up.
constexpr int kNameAttempts = 8;

common::EFCreateError CreateError(const std::string& path, int error) {
  return common::WithCause(
      common::EFCreateError(common::Format(kCreateErrorMessage, {path, common::ErrnoText(error)})),
      error == EWOULDBLOCK ? common::LockRefusalCause(path, -1, error)
                           : "cannot create " + path + ": " + common::ErrnoText(error));
}

common::EWriteError WriteError(const std::string& path, int error) {
  return common::WithCause(common::EWriteError(),
                           "cannot write " + path + ": " + common::ErrnoText(error));
}

// open(2) would take a path with a NUL byte for the shorter one before it.
int OpenTarget(const std::string& path, common::UniqueFd& fd) {
  return path.find('\0') != std::string::npos ? EINVAL : common::OpenForRewrite(path, 0666, fd);
}

// The directory the path names its file in, as the system resolves it.
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A name for a new temporary file, its digits random.
std::string NewTemporaryName() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // Unpredictable enough for a name that is only ever created exclusively.
    bits = static_cast<std::uint64_t>(::getpid()) << 32 ^
           static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&bits));
  }
  return common::TemporaryName(bits);
}

// What a killed run left in `dir` under the names of the program's temporary
// files (regular files only), removed before a new one is made there, as the
// unpacking does in the directories it writes to.
void RemoveLeftovers(const std::string& dir) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) return;  // nothing to be found in it
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    if ((entry->d_type == DT_REG || entry->d_type == DT_UNKNOWN) &&
        common::IsTemporaryName(entry->d_name)) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(stream);
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(path.c_str());
  }
}

// While a named temporary file exists, a stop signal (SIGTERM, SIGINT,
// SIGHUP, each only when left at its default action) removes it and then
// ends the process as the signal would have: a stopped run leaves nothing.
constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};
constexpr std::size_t kMaxRemovalPath = 4096;
char removal_path[kMaxRemovalPath];  // read by the handler only
struct SavedAction {
  bool installed = false;
  struct sigaction action = {};
};
SavedAction saved_actions[std::size(kStopSignals)];

void RemoveAndStop(int signal) {
  (void)::unlink(removal_path);
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  (void)::sigaction(signal, &action, nullptr);
  (void)::raise(signal);
}

// False when the path is too long to be kept for the handler.
bool RemoveOnStop(const std::string& path) {
  if (path.size() >= kMaxRemovalPath) return false;
  std::memcpy(removal_path, path.c_str(), path.size() + 1);
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    SavedAction& saved = saved_actions[i];
    struct sigaction current = {};
    if (::sigaction(kStopSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action = {};
    action.sa_handler = RemoveAndStop;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(kStopSignals[i], &action, &saved.action) == 0) saved.installed = true;
  }
  return true;
}

void KeepOnStop() {
  for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
    SavedAction& saved = saved_actions[i];
    if (!saved.installed) continue;
    (void)::sigaction(kStopSignals[i], &saved.action, nullptr);
    saved.installed = false;
  }
}

}  // namespace

void WriteBodyToFile(const std::string& path, std::string_view body) {
  common::UniqueFd fd;
  if (const int error = OpenTarget(path, fd); error != 0) throw CreateError(path, error);
  // Reserving the blocks in one go, before the body is written, makes the
  // write of a big body faster. It is only a hint: a file system without it,
  // or a disk too full, is left to the write, which reports the real error.
  if (!body.empty()) {
    (void)::fallocate(fd.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(body.size()));
  }
  if (const int written = common::WriteAll(fd.get(), body); written != 0) {
    throw WriteError(path, written);
  }
  // A failing close can mean the data never reached the disk.
  if (const int closed = fd.Close(); closed != 0) throw WriteError(path, closed);
}

BodyFile::BodyFile(std::string path) : path_(std::move(path)), dir_(DirectoryOf(path_)) {}

BodyFile::~BodyFile() { RemoveNamed(); }

void BodyFile::RemoveNamed() {
  if (temp_path_.empty()) return;
  (void)::unlink(temp_path_.c_str());
  temp_path_.clear();
  KeepOnStop();
}

bool BodyFile::OpenTemporary() {
  tried_ = true;
  if (path_.find('\0') != std::string::npos) return false;
  temp_.reset(::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666));
  // Where the file system has no unnamed files: a new name of the program's
  // own, removed again unless it becomes the path, a stop included.
  if (!temp_.valid()) RemoveLeftovers(dir_);
  for (int attempt = 0; !temp_.valid() && attempt < kNameAttempts; ++attempt) {
    std::string temp_path = dir_ + "/" + NewTemporaryName();
    if (!RemoveOnStop(temp_path)) break;
    temp_.reset(::open(temp_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (temp_.valid()) {
      temp_path_ = std::move(temp_path);
    } else {
      KeepOnStop();
      if (errno != EEXIST) break;
    }
  }
  if (!temp_.valid()) return false;
  buffer_.reset(new char[kBufferSize]);
  return true;
}

std::span<char> BodyFile::Room(std::size_t min_room) {
  if (!tried_) (void)OpenTemporary();
  if (!temp_.valid()) return memory_sink_.Room(min_room);
  if (kBufferSize - buffered_ < std::min(min_room, kBufferSize)) Flush();
  return {buffer_.get() + buffered_, kBufferSize - buffered_};
}

void BodyFile::Commit(std::size_t count) {
  if (!temp_.valid()) {
    memory_sink_.Commit(count);
    return;
  }
  buffered_ += count;
  size_ += count;
  if (buffered_ == kBufferSize) Flush();
}

void BodyFile::Flush() {
  if (write_error_ == 0 && buffered_ > 0) {
    write_error_ = common::WriteAll(temp_.get(), {buffer_.get(), buffered_});
  }
  buffered_ = 0;
}

bool BodyFile::LinkAtPath() {
  // Only a path that names a file nothing is at yet: a link there (even one
  // pointing nowhere), an existing file and every path the open would
  // refuse are left to the open.
  if (path_.empty() || path_.back() == '/') return false;
  if (temp_path_.empty()) {
    const std::string proc = "/proc/self/fd/" + std::to_string(temp_.get());
    return ::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }
  if (::link(temp_path_.c_str(), path_.c_str()) != 0) return false;
  // Should the name stay, it is one of the program's leftovers, which the
  // next run that writes in this directory removes.
  RemoveNamed();
  return true;
}

int BodyFile::CopyTo(int target) {
  loff_t offset = 0;
  const auto size = static_cast<loff_t>(size_);
  // In the kernel where it can (between regular files), through the buffer
  // where it cannot.
  while (offset < size) {
    const ssize_t n = ::copy_file_range(temp_.get(), &offset, target, nullptr,
                                        static_cast<std::size_t>(size - offset), 0);
    if (n > 0) continue;
    if (n == 0) return EIO;  // the temporary file ended early
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP &&
        errno != EBADF) {
      return errno;
    }
    break;
  }
  while (offset < size) {
    std::size_t done = 0;
    const auto want = static_cast<std::size_t>(std::min<loff_t>(size - offset, kBufferSize));
    if (const int error = common::ReadFullyAt(temp_.get(), static_cast<std::uint64_t>(offset),
                                              buffer_.get(), want, done);
        error != 0) {
      return error;
    }
    if (done == 0) return EIO;
    if (const int error = common::WriteAll(target, {buffer_.get(), done}); error != 0) {
      return error;
    }
    offset += static_cast<loff_t>(done);
  }
  return 0;
}

void BodyFile::Install() {
  if (!temp_.valid()) {
    WriteBodyToFile(path_, memory_.view());
    return;
  }
  Flush();
  if (write_error_ == 0 && LinkAtPath()) {
    // A failing close can mean the data never reached the disk.
    if (const int closed = temp_.Close(); closed != 0) throw WriteError(path_, closed);
    return;
  }
  common::UniqueFd target;
  if (const int error = OpenTarget(path_, target); error != 0) throw CreateError(path_, error);
  if (write_error_ != 0) throw WriteError(path_, write_error_);
  if (size_ > 0) {
    (void)::fallocate(target.get(), FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size_));
  }
  if (const int copied = CopyTo(target.get()); copied != 0) throw WriteError(path_, copied);
  if (const int closed = target.Close(); closed != 0) throw WriteError(path_, closed);
}

}  // namespace fetch
