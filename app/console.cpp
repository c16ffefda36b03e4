#include "app/console.h"

#include <unistd.h>

#include "common/errors.h"
#include "common/posix_file.h"
#include "common/sys_error.h"

namespace app {

Console::Console(int fd) : fd_(fd), line_buffered_(::isatty(fd) == 1) {}

void Console::WriteLine(std::string_view line) {
  pending_.append(line);
  pending_.push_back('\n');
  if (line_buffered_ || pending_.size() >= kBlockSize) Flush();
}

void Console::Flush() {
  if (pending_.empty()) return;
  const int err = common::WriteAll(fd_, pending_);
  // How much of the block reached the descriptor is unknown after a failure;
  // retrying it would repeat lines, so it is dropped either way.
  pending_.clear();
  if (err != 0) throw common::EInOutError(common::InOutErrorMessage(err));
}

}  // namespace app
