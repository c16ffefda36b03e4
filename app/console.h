// Whole-line output to one file descriptor (standard output in the program).
// Lines are flushed one by one when the descriptor is a terminal and in
// blocks otherwise; nothing is flushed on destruction, owners flush before
// the process ends. A failed write throws EInOutError with the errno table's
// message; the data that failed to go out is dropped.
#ifndef APP_CONSOLE_H_
#define APP_CONSOLE_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace app {

class Console {
 public:
  // Pending output beyond this many bytes is written even when not a terminal.
  static constexpr std::size_t kBlockSize = 4096;

  // Borrows `fd`; it is never closed here.
  explicit Console(int fd);
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // Queues `line` and one LF. `line` may hold any bytes, line feeds included.
  // Throws EInOutError when a flush this causes fails.
  void WriteLine(std::string_view line);
  // Writes everything pending. Throws EInOutError.
  void Flush();

  bool line_buffered() const { return line_buffered_; }

 private:
  int fd_;
  bool line_buffered_;
  std::string pending_;
};

}  // namespace app

#endif  // APP_CONSOLE_H_
