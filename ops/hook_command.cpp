#include "ops/hook_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/posix_file.h"
#include "common/sys_error.h"
#include "ops/ages.h"

extern char** environ;

namespace ops {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kForwarded[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
// Between SIGTERM at the time limit and SIGKILL.
constexpr std::chrono::seconds kGrace{5};
constexpr std::string_view kWhat = "the --on-installed command";

std::string Failed(std::string_view what, int err) {
  return std::string(kWhat) + ": " + std::string(what) + ": " + common::ErrnoText(err);
}

// The wrapper's environment with the run's variables added or replaced.
std::vector<std::string> Environment(const HookRun& run) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const bool replaced =
        std::any_of(run.environment.begin(), run.environment.end(), [text](const auto& variable) {
          return text.size() > variable.first.size() && text[variable.first.size()] == '=' &&
                 text.substr(0, variable.first.size()) == variable.first;
        });
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [name, value] : run.environment) out.push_back(name + "=" + value);
  return out;
}

// What the command's end means for the run.
std::string EndText(int wait_status) {
  if (WIFEXITED(wait_status)) {
    if (WEXITSTATUS(wait_status) == 0) return "";
    return std::string(kWhat) + " ended with exit status " +
           std::to_string(WEXITSTATUS(wait_status));
  }
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
    const char* name = ::strsignal(sig);
    return std::string(kWhat) + " was killed by signal " + std::to_string(sig) +
           (name != nullptr ? std::string(" (") + name + ")" : "");
  }
  return std::string(kWhat) + " ended in a way not known";
}

// Owns the spawn attributes and file actions.
struct Spawn {
  Spawn() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~Spawn() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

}  // namespace

std::string RunHookCommand(const HookRun& run, const HookOutput& output) {
  // SIGCHLD wakes the wait below; termination signals are passed on.
  sigset_t handled;
  sigemptyset(&handled);
  for (const int sig : kForwarded) sigaddset(&handled, sig);
  sigaddset(&handled, SIGCHLD);
  sigset_t previous;
  if (::sigprocmask(SIG_BLOCK, &handled, &previous) != 0) {
    return Failed("cannot watch for signals", errno);
  }
  struct RestoreMask {
    const sigset_t& mask;
    ~RestoreMask() { ::sigprocmask(SIG_SETMASK, &mask, nullptr); }
  } restore{previous};
  const common::UniqueFd signals(::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!signals.valid()) return Failed("cannot watch for signals", errno);

  int out_fds[2];
  int err_fds[2];
  if (::pipe2(out_fds, O_CLOEXEC) != 0) return Failed("cannot set up its output", errno);
  common::UniqueFd out_read(out_fds[0]);
  common::UniqueFd out_write(out_fds[1]);
  if (::pipe2(err_fds, O_CLOEXEC) != 0) return Failed("cannot set up its output", errno);
  common::UniqueFd err_read(err_fds[0]);
  common::UniqueFd err_write(err_fds[1]);
  if (::fcntl(out_read.get(), F_SETFL, O_NONBLOCK) != 0 ||
      ::fcntl(err_read.get(), F_SETFL, O_NONBLOCK) != 0) {
    return Failed("cannot set up its output", errno);
  }

  Spawn spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_write.get(), STDERR_FILENO);
  // A group of its own, so that the time limit ends whatever it started; the
  // signal mask and dispositions a command expects, not the wrapper's.
  sigset_t mask = previous;
  sigset_t defaults;
  sigemptyset(&defaults);
  for (const int sig : kForwarded) sigaddset(&defaults, sig);
  for (const int sig : {SIGCHLD, SIGPIPE}) sigaddset(&defaults, sig);
  for (const int sig : kForwarded) sigdelset(&mask, sig);
  sigdelset(&mask, SIGCHLD);
  posix_spawnattr_setpgroup(&spawn.attributes, 0);
  posix_spawnattr_setsigmask(&spawn.attributes, &mask);
  posix_spawnattr_setsigdefault(&spawn.attributes, &defaults);
  posix_spawnattr_setflags(&spawn.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string shell = "/bin/sh";
  std::string dash_c = "-c";
  std::string command = run.command;
  char* argv[] = {shell.data(), dash_c.data(), command.data(), nullptr};
  std::vector<std::string> environment = Environment(run);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int spawn_error =
      ::posix_spawn(&pid, shell.c_str(), &spawn.actions, &spawn.attributes, argv, envp.data());
  if (spawn_error != 0) return Failed("cannot start /bin/sh", spawn_error);
  out_write.reset();
  err_write.reset();

  LineSplitter splitters[2];
  auto drain = [&](int fd, int which) {
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        splitters[which].Feed(std::string_view(buffer, static_cast<std::size_t>(n)),
                              [&](const LinePiece& piece) { output(piece, which == 1); });
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);  // false: closed
    }
  };
  pollfd fds[3] = {
      {out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}, {signals.get(), POLLIN, 0}};
  const Clock::time_point deadline = Clock::now() + run.time_limit;
  bool timed_out = false;
  std::optional<Clock::time_point> kill_at;
  int wait_status = 0;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (!timed_out && now >= deadline) {
      timed_out = true;
      ::kill(-pid, SIGTERM);
      kill_at = now + kGrace;
    } else if (kill_at && now >= *kill_at) {
      ::kill(-pid, SIGKILL);
      kill_at.reset();
    }
    int timeout = -1;
    if (!timed_out || kill_at) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>((kill_at ? *kill_at : deadline) - now);
      timeout =
          static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
    }
    if (::poll(fds, 3, timeout) < 0) {
      if (errno == EINTR) continue;
      // Without poll nothing bounds the command: it ends now.
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0 && !drain(fds[i].fd, i)) fds[i].fd = -1;
    }
    if (fds[2].revents != 0) {
      signalfd_siginfo info{};
      while (::read(signals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        if (info.ssi_signo != SIGCHLD) ::kill(-pid, static_cast<int>(info.ssi_signo));
      }
    }
    if (::waitpid(pid, &wait_status, WNOHANG) == pid) break;
  }
  // What it wrote before it ended; a process it left behind is not waited for.
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) drain(fds[i].fd, i);
    splitters[i].Finish([&](const LinePiece& piece) { output(piece, i == 1); });
  }
  if (timed_out) {
    return std::string(kWhat) + " ran past its time limit of " + FormatAge(run.time_limit.count()) +
           " and was stopped";
  }
  return EndText(wait_status);
}

}  // namespace ops
