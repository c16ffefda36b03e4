// TCustomApplication: the frame of a command-line program. It holds the
// arguments and the executable's path, runs RunStep until a stop is
// requested, reports every common::Exception (and std::bad_alloc, as
// EOutOfMemory) that escapes a pass, and checks options. It never exits the
// process except through EndProcess.
#ifndef APP_APPLICATION_SHELL_H_
#define APP_APPLICATION_SHELL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/diagnostics.h"

namespace common {
class Exception;
}

namespace app {

class Console;

// The target of /proc/self/exe, read whole whatever its length; "" when the
// link cannot be read or does not name an absolute path.
std::string ReadExePath();

// Everything of `exe_path` up to and including its last "/" or backslash;
// "" when it holds neither.
std::string ExeDirOf(std::string_view exe_path);

// For an error that escaped the application object: writes what `output`
// still holds, then FormatUnhandledErrorReport(error) to standard error, both
// best effort, and returns common::kUnhandledErrorStatus.
int EndAfterUnhandledError(Console& output, const common::Exception& error);

class TCustomApplication {
 public:
  // `arguments` are those after the program's name; `exe_path` as from
  // ReadExePath(). `output` is borrowed and must outlive the object.
  TCustomApplication(std::vector<std::string> arguments, std::string exe_path, Console& output);
  virtual ~TCustomApplication() = default;
  TCustomApplication(const TCustomApplication&) = delete;
  TCustomApplication& operator=(const TCustomApplication&) = delete;

  // One pass of the program's work; nothing in the base class.
  virtual void RunStep() {}

  // Calls RunStep until a stop has been requested after a pass. An error
  // escaping a pass is reported; with StopOnError a stop is then requested
  // with kErrorExitStatus. Errors of the report itself (console failures)
  // propagate.
  void RunUntilStopped();

  // Argument `n`, numbered from 1 (1 <= n <= ArgumentCount()).
  const std::string& Argument(int n) const;
  int ArgumentCount() const;

  // Writes FormatErrorReport(error) and LF to the output, then tells the
  // diagnostics channel. Throws EInOutError.
  virtual void ReportError(const common::Exception& error);

  // Where the run's diagnostics go; by default nowhere.
  void SetDiagnostics(common::Diagnostics diagnostics) { diagnostics_ = diagnostics; }
  const common::Diagnostics& Diagnostics() const { return diagnostics_; }

  void RequestStop() { stop_requested_ = true; }
  void RequestStop(std::int32_t status) {
    stop_requested_ = true;
    exit_status_ = status;
  }
  bool StopRequested() const { return stop_requested_; }
  std::int32_t ExitStatus() const { return exit_status_; }

  bool StopOnError() const { return stop_on_error_; }
  void SetStopOnError(bool stop) { stop_on_error_ = stop; }
  // The exit status a stop after an error sets.
  static constexpr std::int32_t kErrorExitStatus = 0;

  // See app/options.h; these examine this object's arguments.
  std::string ValidateOptions(std::string_view short_options,
                              const std::vector<std::string>& long_options) const;
  bool OptionGiven(char short_name, std::string_view long_name) const;

  const std::string& ExePath() const { return exe_path_; }
  const std::string& ExeDir() const { return exe_dir_; }
  Console& Output() { return output_; }

  // Writes pending output, then ends the process at once with `status` (255
  // when greater): no unwinding, no destructors. Throws EInOutError, and then
  // does not end the process, when the pending output cannot be written.
  [[noreturn]] void EndProcess(std::int32_t status);

 private:
  void HandleRunError(const common::Exception& error);

  std::vector<std::string> arguments_;
  std::string exe_path_;
  std::string exe_dir_;
  Console& output_;
  common::Diagnostics diagnostics_;
  bool stop_on_error_ = false;
  bool stop_requested_ = false;
  std::int32_t exit_status_ = 0;
};

}  // namespace app

#endif  // APP_APPLICATION_SHELL_H_
