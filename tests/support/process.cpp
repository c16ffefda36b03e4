/*
 * Runs a child program with both its outputs on pipes and collects what it writes under one
 * deadline. StartProcess forks and hands the pid and the two read ends to a RunningProcess, whose
 * Pump moves bytes from the pipes into result_ for WaitForOutput and Finish. An entry of fds_
 * becomes -1 once its pipe is closed, and reaped_ tells the destructor whether a child is still to
 * be killed and waited for. Finish comes last: it reaps the child, after which the pid may belong
 * to another process.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

// Splits each entry at its first '=', so "A=b=c" gives A the value "b=c". Removals come before
// settings: a name listed in both `unset` and `env` ends up set.
std::vector<std::string> ChildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& name : options.unset) vars.erase(name);
  for (const auto& [name, value] : options.env) vars[name] = value;
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The sanitizer builds abort a child on its first report, but a test that
// only looks at the output could still pass; the report itself fails it.
void FailOnSanitizerReport(const std::string& program, const std::string& err) {
  for (const char* marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error: ", "SUMMARY: UndefinedBehaviorSanitizer"}) {
    if (err.find(marker) != std::string::npos) {
      // ADD_FAILURE does not end the test, so Finish() still returns its result; the return below
      // keeps it to one failure per child.
      ADD_FAILURE() << program << " printed a sanitizer report:\n" << err;
      return;
    }
  }
}

}  // namespace

RunningProcess StartProcess(const std::string& program, const std::vector<std::string>& args,
                            const ProcessOptions& options, const std::string& argv0) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> argv_store{argv0.empty() ? program : argv0};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_store, which must not change from here on. Both arrays are built
  // before the fork, because in the child another thread's lock on the heap could stay held for
  // good.
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_store = ChildEnvironment(options);
  std::vector<char*> envp;
  envp.reserve(env_store.size() + 1);
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies, so 0, 1 and 2 stay open across execve while the
    // pipe descriptors themselves close.
    const int null_fd = ::open("/dev/null", O_RDONLY);
    ::dup2(null_fd, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // The groups go first, because after setuid to an ordinary user the child may no longer change
    // them. The exit statuses tell the steps apart: 125 for user or group, 126 for the directory,
    // 127 for execve.
    if (options.gid >= 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(static_cast<gid_t>(options.gid)) != 0)) {
      ::_exit(125);
    }
    if (options.uid >= 0 && ::setuid(static_cast<uid_t>(options.uid)) != 0) ::_exit(125);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent keeps just the read ends; a write end left open here would keep the pipes from ever
  // reporting the end of output.
  return {pid, out_pipe[0], err_pipe[0], program, options.timeout_seconds};
}

RunningProcess::RunningProcess(pid_t pid, int out_fd, int err_fd, std::string program,
                               int timeout_seconds)
    : pid_(pid),
      fds_{out_fd, err_fd},
      program_(std::move(program)),
      deadline_(std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds)) {}

RunningProcess::RunningProcess(RunningProcess&& other) noexcept
    : pid_(other.pid_),
      fds_{other.fds_[0], other.fds_[1]},
      program_(std::move(other.program_)),
      deadline_(other.deadline_),
      reaped_(other.reaped_),
      result_(std::move(other.result_)) {
  // Leaves `other` with nothing to close, kill or reap, so its destructor does not touch the child
  // that now belongs to this object.
  other.fds_[0] = other.fds_[1] = -1;
  other.reaped_ = true;
}

RunningProcess::~RunningProcess() {
  for (const int fd : fds_) {
    if (fd >= 0) ::close(fd);
  }
  if (reaped_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

template <typename Done>
void RunningProcess::Pump(std::chrono::steady_clock::time_point deadline, const Done& done) {
  // Both pipes are served in one loop, since a child blocked on a full error pipe would never
  // finish its standard output. `done` is asked before each wait, so a condition that already
  // holds costs no read.
  std::string* sinks[2] = {&result_.out, &result_.err};
  while ((fds_[0] >= 0 || fds_[1] >= 0) && !done()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // poll skips a negative descriptor, so a pipe that has ended needs no special case. revents
    // starts at 0, and after an interrupted poll both entries are passed over.
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return;
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds_[i]);
        fds_[i] = -1;
      }
    }
  }
}

bool RunningProcess::Ended() const {
  // WNOWAIT leaves the child to be reaped later. With WNOHANG the call also succeeds while the
  // child still runs; si_pid then stays 0, hence the comparison.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid_;
}

bool RunningProcess::WaitForOutput(std::string_view text, std::chrono::seconds timeout) {
  const auto found = [&] { return result_.out.find(text) != std::string::npos; };
  Pump(std::min(deadline_, std::chrono::steady_clock::now() + timeout), found);
  return found();
}

ProcessResult RunningProcess::Finish() {
  Pump(deadline_, [] { return false; });
  // A pipe still open means that Pump gave up before the end of output. A grandchild holding the
  // pipe can cause this after the child itself has exited; the kill then changes nothing, and the
  // child's own exit status is reported along with the note below.
  const bool killed = fds_[0] >= 0 || fds_[1] >= 0;
  if (killed) ::kill(pid_, SIGKILL);
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  if (WIFEXITED(status)) {
    result_.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result_.signal = WTERMSIG(status);
  }
  if (killed) result_.err += "\n[killed after timeout]\n";
  FailOnSanitizerReport(program_, result_.err);
  return result_;
}

ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options, const std::string& argv0) {
  return StartProcess(program, args, options, argv0).Finish();
}

}  // namespace testing_support
