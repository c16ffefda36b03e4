// A pseudo-terminal for the program's standard output. The program writes
// its lines one by one to a terminal and in blocks otherwise, so through a
// terminal the run wrapper gets each line as it is printed. Raw mode: no
// output processing and no echo, so the bytes pass unchanged. Never anyone's
// controlling terminal. Nothing throws.
#ifndef OPS_RAW_TERMINAL_H_
#define OPS_RAW_TERMINAL_H_

#include "common/posix_file.h"

namespace ops {

struct RawTerminal {
  // The reading end, non-blocking. Once every copy of `slave` is closed and
  // all that was written is read, reads fail with EIO (not 0, as a pipe's).
  common::UniqueFd master;
  // The terminal itself, for the program's descriptor 1.
  common::UniqueFd slave;
};

// Opens both ends, close-on-exec. Returns 0 or the error number of the step
// that failed (no /dev/ptmx, no free terminal, a device policy, ...), with
// nothing left open.
int OpenRawTerminal(RawTerminal& out);

}  // namespace ops

#endif  // OPS_RAW_TERMINAL_H_
