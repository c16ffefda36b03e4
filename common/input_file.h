// Opening a small file for reading the way the program and its tools all do:
// the open never waits for a writer on a named pipe, what the file is comes
// from the descriptor that is read (never from a second look at the path),
// and a named pipe reads as empty, since it has no end a run could wait for.
// Failures come back as the step and its error number; nothing throws.
#ifndef COMMON_INPUT_FILE_H_
#define COMMON_INPUT_FILE_H_

#include <sys/stat.h>

#include <cstddef>
#include <string>

#include "common/posix_file.h"

namespace common {

// The step of OpenInput that failed.
enum class InputStep { kNone, kOpen, kStat, kBlock };

struct InputFile {
  UniqueFd fd;  // open for blocking reads (a named pipe's stays unread); invalid after a failure
  struct stat info {};  // of the opened file, once the open passed
  InputStep failed = InputStep::kNone;
  int error = 0;  // the error number of the failed step

  bool ok() const { return failed == InputStep::kNone; }
  bool regular() const { return ok() && S_ISREG(info.st_mode); }
  bool pipe() const { return ok() && S_ISFIFO(info.st_mode); }
};

// Opens `path` read-only, close-on-exec, never as a controlling terminal,
// plus `flags` (O_NOFOLLOW, say). Symbolic links are followed unless
// `flags` says otherwise.
InputFile OpenInput(const std::string& path, int flags = 0);

// Appends what is left of `file` to `out`, at most `limit` bytes; a named
// pipe gives none. Returns 0, or the error number of the read that failed.
int ReadInput(const InputFile& file, std::size_t limit, std::string& out);

}  // namespace common

#endif  // COMMON_INPUT_FILE_H_
