// One run at a time: a run of the service, of cron and one started by hand
// share the cache directory and the data directory, and two at once trip
// over each other's files. The lock is a flock on a file in the cache
// directory, which the launcher (packaging/launcher.sh) takes on the same
// file: the service user and root both reach it, whatever the unit's
// sandbox hides (/run, other processes, /proc/locks). Its holder writes
// its process id and name into it, so a run that is refused can say who
// holds it. Nothing throws.
#ifndef OPS_RUN_LOCK_H_
#define OPS_RUN_LOCK_H_

#include <string>
#include <string_view>

#include "common/posix_file.h"

namespace ops {

// The lock file's name in the cache directory; pruning never removes it.
inline constexpr std::string_view kRunLockFile = "tavrik-update.lock";
// The variable that tells the program started under the lock (the launcher)
// the number of the descriptor that holds it, so that it goes on under the
// same lock instead of refusing its own run.
inline constexpr std::string_view kRunLockFdVariable = "TAVRIK_UPDATE_LOCK_FD";

struct RunLock {
  common::UniqueFd fd;  // holds the lock while open
  bool busy = false;    // another run holds it
  std::string error;    // not empty: not taken, for this reason
};

// Takes the lock on the file `path`, made (mode 0600, the directory owner's
// when root makes it) if missing, and writes "PID NAME" into it. A lock that
// another run holds is refused at once, or waited for with `wait`; the
// refusal names the process the file names. A link, a file with other
// links or one that neither this user nor the directory's owner owns is
// refused too: root must not write through a file the service user chose.
RunLock TakeRunLock(const std::string& path, std::string_view name, bool wait);

// Lets the programs started from now on inherit the lock's descriptor and
// names it in kRunLockFdVariable; returns 0 or an error number. The
// descriptor moves to kFirstPassedLockFd or above first, clear of the numbers
// a child gets its standard streams and the diagnostics channel at.
// WithholdRunLock undoes both, for commands that must not hold the lock.
inline constexpr int kFirstPassedLockFd = 10;
int PassOnRunLock(RunLock& lock);
void WithholdRunLock(const RunLock& lock);

}  // namespace ops

#endif  // OPS_RUN_LOCK_H_
