// Benchmark helper: runs one command and records its peak resident memory.
// Usage: peak_exec RESULT_FILE COMMAND [ARG...]. Writes "MAXRSS_KB STATUS"
// to RESULT_FILE, where STATUS is the exit status (128 + the signal when
// killed), and exits 0; exits 70 when the command could not be run. A
// command still running after kTimeLimitSeconds is killed.
//
// Linux charges the memory of the process image that an exec replaces to
// the new program's ru_maxrss. Measured from a large runner, every command
// would show the runner's size; this helper is small and linked statically,
// and it starts the command without copying its own address space.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

constexpr unsigned kTimeLimitSeconds = 300;
volatile sig_atomic_t child_pid = 0;

void KillChild(int) {
  if (child_pid > 0) kill(child_pid, SIGKILL);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: peak_exec RESULT_FILE COMMAND [ARG...]\n", stderr);
    return 64;
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
  if (rc != 0) {
    std::fprintf(stderr, "peak_exec: %s: %s\n", argv[2], std::strerror(rc));
    return 70;
  }
  child_pid = pid;
  struct sigaction on_alarm {};
  on_alarm.sa_handler = KillChild;
  if (sigaction(SIGALRM, &on_alarm, nullptr) != 0) {
    std::perror("peak_exec: sigaction");
    kill(pid, SIGKILL);
  }
  alarm(kTimeLimitSeconds);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("peak_exec: wait4");
      return 70;
    }
  }
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::perror("peak_exec: result file");
    return 70;
  }
  bool written = std::fprintf(out, "%ld %d\n", usage.ru_maxrss, code) > 0;
  if (std::fclose(out) != 0 || !written) {
    std::perror("peak_exec: result file");
    return 70;
  }
  return 0;
}
