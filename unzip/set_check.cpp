#include "unzip/set_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>

#include "common/posix_file.h"
#include "common/program_texts.h"
#include "unzip/descriptor_limit.h"
#include "unzip/member_rules.h"

// This C library's header declares it without C linkage.
extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace unzip {

namespace {

constexpr const char* kShell = "/bin/sh";
// The command's $0.
constexpr const char* kCommandName = "tavrik-update-check";
// Without a process descriptor (an old kernel), the end of the command is
// looked for this often.
constexpr long kLookEveryNanoseconds = 50'000'000;

// Copies the regular file `from` of `dir` into `view` as `to`, where a hard
// link cannot be made: a file system without them, or another user's file
// that the kernel's hard link protection keeps this process from linking.
bool CopyInto(const ConfinedDir& dir, const ConfinedDir& view, const std::string& from,
              const std::string& to) {
  const common::UniqueFd in(dir.OpenChild(from, O_RDONLY));
  const common::UniqueFd out(view.OpenChild(to, O_WRONLY | O_CREAT | O_EXCL, 0600));
  struct stat st;
  if (!in.valid() || !out.valid() || ::fstat(in.get(), &st) != 0) return false;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    // With the file's own mode once it is whole.
    if (n == 0) return ::fchmod(out.get(), st.st_mode & 07777) == 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (common::WriteAll(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))) != 0) {
      return false;
    }
  }
}

bool LinkOrCopy(const ConfinedDir& dir, const ConfinedDir& view, const std::string& from,
                const std::string& to) {
  if (dir.LinkChildInto(from, view, to) == 0) return true;
  const int err = errno;
  return (err == EPERM || err == EXDEV || err == EMLINK || err == EOPNOTSUPP) &&
         CopyInto(dir, view, from, to);
}

std::string Describe(int wait_status) {
  if (WIFEXITED(wait_status)) return common::Format("exit status %d", {WEXITSTATUS(wait_status)});
  if (WIFSIGNALED(wait_status))
    return common::Format("killed by signal %d", {WTERMSIG(wait_status)});
  return common::Format("wait status %d", {wait_status});
}

void KillAndReap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  int ignored = 0;
  while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::optional<SetCheck> SetCheckFromEnvironment() {
  const char* command = std::getenv(common::kCheckCommandVariable);
  if (command == nullptr || *command == '\0') return std::nullopt;
  SetCheck check;
  check.command = command;
  const char* limit = std::getenv("TAVRIK_UPDATE_CHECK_TIMEOUT");
  if (limit != nullptr) {
    long seconds = 0;
    const char* p = limit;
    for (; *p >= '0' && *p <= '9' && seconds <= kMaxCheckSeconds; ++p) {
      seconds = seconds * 10 + (*p - '0');
    }
    if (*p == '\0' && p != limit && seconds >= 1 && seconds <= kMaxCheckSeconds) {
      check.time_limit_seconds = static_cast<int>(seconds);
    }
  }
  return check;
}

common::EZipError SetCheckFailed(std::string_view outcome) {
  return common::EZipError(common::Format("The check of the new set failed: %s", {outcome}));
}

bool FillSetView(const ConfinedDir& dir, const ConfinedDir& view, const StagedByDirectory& staged,
                 const std::vector<std::string>& own_files, bool in_output_dir) {
  struct stat st;
  if (dir.Stat(st) != 0) return false;
  std::set<std::string> replaced;
  const auto found = staged.find({st.st_dev, st.st_ino});
  if (found != staged.end()) {
    for (const auto& [name, temp] : found->second) {
      if (!LinkOrCopy(dir, view, temp, name)) return false;
      replaced.insert(name);
    }
  }
  std::vector<std::string> names;
  if (dir.ForEachEntry(
          [&names](std::string_view name, unsigned char) { names.emplace_back(name); }) != 0) {
    return false;
  }
  for (const std::string& name : names) {
    if (replaced.count(name) != 0 || IsProgramFileName(name) ||
        IsOwnFile(name, in_output_dir, own_files)) {
      continue;
    }
    if (dir.StatChild(name, st) != 0) return false;
    if (S_ISDIR(st.st_mode)) {
      if (view.MakeChildDir(name, 0700) != 0) return false;
      const ConfinedDir below = dir.OpenChildDir(name);
      const ConfinedDir view_below = view.OpenChildDir(name);
      const mode_t mode = st.st_mode & 07777;
      if (!below.valid() || !view_below.valid() ||
          !FillSetView(below, view_below, staged, own_files, false)) {
        return false;
      }
      // Its mode once it is filled, so that a directory closed to writing is
      // filled all the same; the view's own directory keeps it private.
      view_below.SetMode(mode);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (dir.ReadLink(name, target) != 0 || view.MakeLink(name, target) != 0) return false;
    } else if (S_ISREG(st.st_mode)) {
      if (!LinkOrCopy(dir, view, name, name)) return false;
    }
    // A named pipe, a socket or a device is no part of the set.
  }
  return true;
}

int RemoveTree(const ConfinedDir& dir, std::string_view name) {
  {
    const ConfinedDir below = dir.OpenChildDir(name);
    struct stat st;
    if (below.valid() && dir.StatChild(name, st) == 0 && S_ISDIR(st.st_mode)) {
      // The view is the program's own, but a check may have closed a
      // directory of it.
      below.SetMode(0700);
      std::vector<std::pair<std::string, unsigned char>> entries;
      below.ForEachEntry([&entries](std::string_view entry, unsigned char type) {
        entries.emplace_back(entry, type);
      });
      for (const auto& [entry, type] : entries) {
        struct stat entry_st;
        if (below.StatChild(entry, entry_st) != 0) continue;
        if (S_ISDIR(entry_st.st_mode)) {
          RemoveTree(below, entry);
        } else {
          below.Remove(entry);
        }
      }
    }
  }
  return dir.RemoveEmptyDir(name);
}

CheckOutcome RunSetCheck(const SetCheck& check, const std::string& path,
                         const std::function<bool()>& stop_pending) {
  CheckOutcome outcome;
  sigset_t stops;
  sigset_t original;
  sigemptyset(&stops);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
  if (::sigprocmask(SIG_BLOCK, &stops, &original) != 0) {
    outcome.status = "it could not be started";
    return outcome;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Its output goes to standard error: standard output is the program's own.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  posix_spawnattr_setsigmask(&attributes, &original);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  std::string shell = kShell;
  std::string dash_c = "-c";
  std::string command = check.command;
  std::string name = kCommandName;
  std::string dir = path;
  char* argv[] = {shell.data(), dash_c.data(), command.data(), name.data(), dir.data(), nullptr};
  pid_t pid = -1;
  const int spawn_error = RaisedDescriptorLimit::SpawnWithLimitBefore(
      [&] { return ::posix_spawn(&pid, kShell, &actions, &attributes, argv, environ); });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) {
    ::sigprocmask(SIG_SETMASK, &original, nullptr);
    outcome.status = "it could not be started";
    return outcome;
  }
  const common::UniqueFd pidfd(::pidfd_open(pid, 0));
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(check.time_limit_seconds);
  for (;;) {
    int wait_status = 0;
    const pid_t ended = ::waitpid(pid, &wait_status, WNOHANG);
    if (ended == pid || (ended < 0 && errno != EINTR)) {
      outcome.passed = ended == pid && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
      outcome.status = ended == pid ? Describe(wait_status) : "it could not be waited for";
      break;
    }
    if (stop_pending()) {
      KillAndReap(pid);
      outcome.stopped = true;
      break;
    }
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) {
      KillAndReap(pid);
      outcome.status = common::Format("no answer within %d seconds", {check.time_limit_seconds});
      break;
    }
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    timespec wait = {static_cast<time_t>(nanoseconds / 1'000'000'000),
                     static_cast<long>(nanoseconds % 1'000'000'000)};
    if (!pidfd.valid() && (wait.tv_sec > 0 || wait.tv_nsec > kLookEveryNanoseconds)) {
      wait = {0, kLookEveryNanoseconds};
    }
    pollfd end = {pidfd.get(), POLLIN, 0};
    // The stop signals are let in only here, so that one that comes
    // between the look above and the wait ends the wait.
    ::ppoll(&end, pidfd.valid() ? 1 : 0, &wait, &original);
  }
  ::sigprocmask(SIG_SETMASK, &original, nullptr);
  return outcome;
}

}  // namespace unzip
