#include "unzip/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

namespace unzip {

namespace {

constexpr int kTempAttempts = 8;

// The one named temporary file that exists at a time, for the signal
// handler: it may read the slot only while `armed` is set, and the slot is
// filled before that.
struct NamedTemp {
  volatile std::sig_atomic_t armed = 0;
  int dirfd = -1;
  char name[32] = {};
};
NamedTemp named_temp;

constexpr int kCleanupSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct SavedAction {
  bool installed = false;
  struct sigaction action = {};
};
SavedAction saved_actions[std::size(kCleanupSignals)];

void RemoveNamedTempAndReraise(int signal) {
  const int saved_errno = errno;
  if (named_temp.armed != 0) ConfinedDir::RemoveInSignalHandler(named_temp.dirfd, named_temp.name);
  errno = saved_errno;
  // The handler was reset to the default action on entry (SA_RESETHAND); the
  // signal stays blocked until the handler returns and then ends the process.
  ::raise(signal);
}

// Installs the handler for each cleanup signal still at its default action
// (an ignored SIGHUP under nohup stays ignored).
void InstallCleanupHandlers() {
  for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    SavedAction& saved = saved_actions[i];
    if (saved.installed) continue;
    struct sigaction current = {};
    if (::sigaction(kCleanupSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action = {};
    action.sa_handler = RemoveNamedTempAndReraise;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    if (::sigaction(kCleanupSignals[i], &action, &saved.action) == 0) saved.installed = true;
  }
}

void RestoreSignalHandlers() {
  for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    SavedAction& saved = saved_actions[i];
    if (!saved.installed) continue;
    ::sigaction(kCleanupSignals[i], &saved.action, nullptr);
    saved.installed = false;
  }
}

void ArmNamedTemp(int dirfd, const std::string& name) {
  InstallCleanupHandlers();
  named_temp.armed = 0;
  named_temp.dirfd = dirfd;
  const std::size_t size = std::min(name.size(), sizeof named_temp.name - 1);
  std::memcpy(named_temp.name, name.data(), size);
  named_temp.name[size] = '\0';
  named_temp.armed = 1;
}

void DisarmNamedTemp() {
  named_temp.armed = 0;
  RestoreSignalHandlers();
}

}  // namespace

Staging::Staging() : random_(std::random_device{}()) {}

Staging::~Staging() { DisarmNamedTemp(); }

std::string Staging::NewName() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".tavrik-";
  std::uint64_t bits = random_();
  for (int i = 0; i < 12; ++i, bits >>= 4) name += kHex[bits & 0xF];
  return name;
}

TempFile Staging::MakeTemp(const ConfinedDir& dir, std::optional<mode_t> mode,
                           const std::string* dir_name) {
  TempFile temp;
  int fd = -1;
  if (proc_links_ != 0) {
    // Unnamed until it is complete: nothing to leave behind if the process
    // dies on the way.
    fd = dir.OpenUnnamedFile(mode.value_or(0666));
    if (fd >= 0 && proc_links_ < 0) {
      proc_links_ = ProcPathOf(fd).empty() ? 0 : 1;
      if (proc_links_ == 0) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) {
      temp.name = NewName();
      temp.anonymous = true;
    }
  }
  // Where the file system has no unnamed files: a new name of its own.
  for (int attempt = 0; fd < 0 && attempt < kTempAttempts; ++attempt) {
    std::string name = NewName();
    fd = dir.OpenChild(name, O_WRONLY | O_CREAT | O_EXCL, mode.value_or(0666));
    if (fd >= 0) {
      temp.name = std::move(name);
      ArmNamedTemp(dir.fd(), temp.name);
    } else if (errno != EEXIST) {
      return TempFile();
    }
  }
  if (fd < 0) return TempFile();
  // New and private: no other process can know it, so it needs no lock; an
  // existing target stays locked until the move.
  temp.fd.reset(fd);
  // What a creation gives depends on the umask and on the directory's
  // default ACL, both fixed for the call: checked once per directory and
  // mode, it spares changing the mode of every file.
  if (mode && dir_name != nullptr) {
    const std::pair<std::string, mode_t> key(*dir_name, *mode);
    struct stat st;
    if (exact_creation_.count(key) != 0) {
      temp.created_mode = mode;
    } else if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == *mode) {
      exact_creation_.insert(key);
      temp.created_mode = mode;
    }
  }
  return temp;
}

bool Staging::LinkInPlace(const ConfinedDir& dir, const TempFile& temp, std::string_view name) {
  return dir.LinkOpenFile(temp.fd.get(), name) == 0;
}

bool Staging::Name(const ConfinedDir& dir, TempFile& temp) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    if (dir.LinkOpenFile(temp.fd.get(), temp.name) == 0) {
      temp.anonymous = false;
      ArmNamedTemp(dir.fd(), temp.name);
      return true;
    }
    if (errno != EEXIST) break;
    temp.name = NewName();
  }
  return false;
}

int Staging::MoveIntoPlace(const ConfinedDir& dir, const TempFile& temp, std::string_view name) {
  if (dir.Rename(temp.name, name) != 0) return errno;
  DisarmNamedTemp();
  return 0;
}

void Staging::Discard(const ConfinedDir& dir, const TempFile& temp) {
  dir.Remove(temp.name);
  DisarmNamedTemp();
}

}  // namespace unzip
