// Who holds the whole-file lock (flock) that refused the program a file, as
// the system tells it in /proc/locks, for the diagnostics channel. Only
// what the system says is named; nothing here throws except std::bad_alloc.
#ifndef COMMON_LOCK_HOLDER_H_
#define COMMON_LOCK_HOLDER_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace common {

// The process that /proc/locks (its text `locks`) names as holding a flock
// on the file with device `major`:`minor` and inode `inode`; the first such
// entry, waiting requests ("->") aside.
std::optional<pid_t> FindFlockHolder(std::string_view locks, unsigned major, unsigned minor,
                                     ino_t inode);

// The cause of a refused lock on `path`, open as `fd`, with `error` the
// error number of the refusal: "<path> is locked by process 4242
// (tavrik-update)" when the system names the holder, "<path> is locked by
// another process" when it does not, "cannot lock <path>: <reason>" for any
// error but EWOULDBLOCK. `fd` < 0: looked up by `path`.
std::string LockRefusalCause(const std::string& path, int fd, int error);

}  // namespace common

#endif  // COMMON_LOCK_HOLDER_H_
