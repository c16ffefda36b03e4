// Runs a program as a child process and collects its exit status and output.
#ifndef SUPPORT_PROCESS_H_
#define SUPPORT_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

struct ProcessResult {
  int exit_status = -1;  // -1 when killed by a signal (see signal)
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd;  // empty: the test's working directory
  // Changes to the environment: a value sets the variable, std::nullopt-like
  // removal is spelled by listing the name in `unset`.
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
  int timeout_seconds = 120;  // the child is killed after this long
  // When set (and running as root), the child drops to this user and group
  // before it starts the program.
  int uid = -1;
  int gid = -1;
};

// A child started by StartProcess: its output can be read while it runs.
// Destroyed before Finish(), it kills and reaps the child.
class RunningProcess {
 public:
  RunningProcess(pid_t pid, int out_fd, int err_fd, std::string program, int timeout_seconds);
  RunningProcess(RunningProcess&& other) noexcept;
  RunningProcess(const RunningProcess&) = delete;
  RunningProcess& operator=(const RunningProcess&) = delete;
  ~RunningProcess();

  pid_t pid() const { return pid_; }
  // True once it has ended (it stays for Finish() to reap).
  bool Ended() const;
  // Reads its output until standard output holds `text`, the output ends or
  // `timeout` has passed; true when it holds `text`.
  bool WaitForOutput(std::string_view text, std::chrono::seconds timeout);
  // Its standard output so far.
  const std::string& out() const { return result_.out; }
  // Reads its output to the end, killing it once the timeout of its options
  // has passed since the start, and reaps it. Call once.
  ProcessResult Finish();

 private:
  // Reads what comes until `done` holds or both outputs end or `deadline`.
  template <typename Done>
  void Pump(std::chrono::steady_clock::time_point deadline, const Done& done);

  pid_t pid_;
  int fds_[2];
  std::string program_;
  std::chrono::steady_clock::time_point deadline_;
  bool reaped_ = false;
  ProcessResult result_;
};

// Starts `program` with `args` (argv[0] is `program` unless `argv0` is
// given), standard input from /dev/null. Throws std::runtime_error when it
// cannot start.
RunningProcess StartProcess(const std::string& program, const std::vector<std::string>& args,
                            const ProcessOptions& options = {}, const std::string& argv0 = "");

// StartProcess, then Finish.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {}, const std::string& argv0 = "");

}  // namespace testing_support

#endif  // SUPPORT_PROCESS_H_
