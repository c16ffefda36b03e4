// Runs a program as a child process and collects its exit status and output.
#ifndef SUPPORT_PROCESS_H_
#define SUPPORT_PROCESS_H_

#include <map>
#include <string>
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

// Runs `program` with `args` (argv[0] is `program` unless `argv0` is given),
// standard input from /dev/null. Throws std::runtime_error when it cannot start.
ProcessResult RunProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {}, const std::string& argv0 = "");

}  // namespace testing_support

#endif  // SUPPORT_PROCESS_H_
