#include "app/application_shell.h"

#include <unistd.h>

#include <new>

#include "app/console.h"
#include "app/error_report.h"
#include "app/options.h"
#include "common/errors.h"
#include "common/posix_file.h"
#include "common/program_texts.h"

namespace app {

std::string ReadExePath() {
  // The link's length is not known in advance (st_size of /proc links is 0),
  // so grow the buffer until the whole target fits: a cut path would put the
  // program's files into some other directory.
  std::string buffer(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0) return "";
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      break;
    }
    buffer.resize(buffer.size() * 2);
  }
  return buffer[0] == '/' ? buffer : std::string();
}

std::string ExeDirOf(std::string_view exe_path) {
  const std::size_t last = exe_path.find_last_of("/\\");
  if (last == std::string_view::npos) return "";
  return std::string(exe_path.substr(0, last + 1));
}

int EndAfterUnhandledError(Console& output, const common::Exception& error) {
  // Already on the failure path: a second failure must not hide the first,
  // and the exit status tells the caller even if standard error is gone.
  try {
    output.Flush();
  } catch (const common::Exception&) {
  }
  static_cast<void>(common::WriteAll(STDERR_FILENO, FormatUnhandledErrorReport(error)));
  return common::kUnhandledErrorStatus;
}

TCustomApplication::TCustomApplication(std::vector<std::string> arguments, std::string exe_path,
                                       Console& output)
    : arguments_(std::move(arguments)),
      exe_path_(std::move(exe_path)),
      exe_dir_(ExeDirOf(exe_path_)),
      output_(output) {}

void TCustomApplication::RunUntilStopped() {
  do {
    try {
      RunStep();
    } catch (const common::Exception& error) {
      HandleRunError(error);
    } catch (const std::bad_alloc&) {
      HandleRunError(common::EOutOfMemory());
    }
  } while (!stop_requested_);
}

void TCustomApplication::HandleRunError(const common::Exception& error) {
  ReportError(error);
  if (stop_on_error_) RequestStop(kErrorExitStatus);
}

const std::string& TCustomApplication::Argument(int n) const {
  return arguments_.at(static_cast<std::size_t>(n - 1));
}

int TCustomApplication::ArgumentCount() const { return static_cast<int>(arguments_.size()); }

void TCustomApplication::ReportError(const common::Exception& error) {
  output_.WriteLine(FormatErrorReport(error));
  diagnostics_.ErrorReported(error);
}

std::string TCustomApplication::ValidateOptions(
    std::string_view short_options, const std::vector<std::string>& long_options) const {
  return app::ValidateOptions(arguments_, short_options, long_options);
}

bool TCustomApplication::OptionGiven(char short_name, std::string_view long_name) const {
  return app::OptionGiven(arguments_, short_name, long_name);
}

void TCustomApplication::EndProcess(std::int32_t status) {
  output_.Flush();
  ::_exit(status > 255 ? 255 : status);
}

}  // namespace app
