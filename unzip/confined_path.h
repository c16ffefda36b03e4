// The directories that the unpacking writes to, and the only way unzip/
// reaches a name that comes from an archive: the security boundary of the
// unpacking. What these calls can open, make, move or remove is all that an
// archive can reach.
//
// The rule, which a check in scripts/test keeps (no path call of the system
// anywhere else in unzip/, the archive's own open aside):
// - A name from an archive reaches the system only as one component given
//   to a ConfinedDir call, or as a relative path given to OpenBeneath or
//   OpenWithoutLinks. A component that is not a plain file name
//   (IsPlainFileName: empty, ".", "..", or holding a "/" or a NUL) fails
//   with EINVAL before any system call.
// - A component is never followed when it is a symbolic link (O_NOFOLLOW,
//   AT_SYMLINK_NOFOLLOW, or an operation that works on the link itself);
//   links are followed only by the path calls, and only while every step
//   stays below the directory they start from.
// - Every call returns -1 (or an invalid handle) with errno set on failure
//   and never throws; callers choose the error class.
#ifndef UNZIP_CONFINED_PATH_H_
#define UNZIP_CONFINED_PATH_H_

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/posix_file.h"
#include "unzip/member_rules.h"

namespace unzip {

// OpenBeneath(dirfd, path, flags, mode):
// - `path` is relative to `dirfd` (an absolute one fails with EXDEV); empty
//   or "." is `dirfd` itself.
// - Symbolic links on the way and at the end are followed only while every
//   step stays below `dirfd`: an absolute link, a ".." above `dirfd`, or a
//   link that leads out fails with EXDEV; "/proc" magic links are never
//   followed. Where the kernel lacks openat2, OpenWithoutLinks is used
//   instead, which is stricter still.
// - Returns a new close-on-exec descriptor, or -1 with errno set as openat(2)
//   sets it; EINTR and EAGAIN are retried.
// - Creates nothing but, with O_CREAT in `flags`, the last component (with
//   `mode` less the umask), and that only at a place found as above.
int OpenBeneath(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// Walks `path` below `dirfd` component by component without following any
// symbolic link (ENOTDIR at one on the way, ELOOP at the end) and without
// climbing: a ".." component fails with EXDEV. Empty components (a leading
// "/" too) and "." stay where they are. Results as for OpenBeneath.
int OpenWithoutLinks(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// The "/proc/self/fd" link of the open file `fd`: through it a path call
// reaches exactly that file.
std::string ProcLinkOf(int fd);

// The path the kernel shows for the open file `fd` (the target of its
// ProcLinkOf link), or "" when it cannot be read.
std::string ProcPathOf(int fd);

// A directory held by an O_PATH descriptor. Move-only. Its descriptor is its
// own: no other code can make one from a descriptor or reach the one it
// holds, so every call on a name goes through the rule above (tests reach
// it through ConfinedDirTestAccess, which they define).
class ConfinedDir {
 public:
  ConfinedDir() = default;

  // The caller's own directory `path` ("" is the working directory), not a
  // name from an archive: links followed. With `create`, it and its missing
  // parents are made (0777 less the umask).
  static ConfinedDir OpenCallerPath(const std::string& path, bool create);

  bool valid() const { return fd_.valid(); }
  // Whether `other` is this very handle.
  bool SameHandle(const ConfinedDir& other) const { return fd_.get() == other.fd_.get(); }
  // Another handle of the same directory.
  ConfinedDir Duplicate() const;

  // The directory at the relative `path` below this one, by OpenBeneath.
  ConfinedDir OpenDirBelow(const std::string& path) const;
  // The file at the relative `path` below this one, by OpenBeneath.
  int OpenBelow(const std::string& path, int flags, mode_t mode = 0) const;

  // One component each (see the rule above).
  // The directory `name`; a link there is followed only while it stays
  // below this directory.
  ConfinedDir OpenChildDir(std::string_view name) const;
  // openat of `name` with O_NOFOLLOW and O_CLOEXEC added.
  int OpenChild(std::string_view name, int flags, mode_t mode = 0) const;
  int MakeChildDir(std::string_view name, mode_t mode) const;
  int MakeLink(std::string_view name, const std::string& target) const;
  // Moves `from` to `to`, replacing what is there.
  int Rename(std::string_view from, std::string_view to) const;
  // Moves `from` to `to` only when nothing is at `to` (EEXIST otherwise;
  // EINVAL where the file system cannot tell).
  int RenameNoReplace(std::string_view from, std::string_view to) const;
  // Swaps the entries `a` and `b` in one step (EINVAL where the file system
  // cannot).
  int Exchange(std::string_view a, std::string_view b) const;
  // Gives the file or link `from` the second name `to`.
  int LinkChild(std::string_view from, std::string_view to) const;
  // Gives the file or link `from` the name `to` in `dir`.
  int LinkChildInto(std::string_view from, const ConfinedDir& dir, std::string_view to) const;
  // The target of the symbolic link `name`.
  int ReadLink(std::string_view name, std::string& target) const;
  // Removes the file or link `name`, never a directory.
  int Remove(std::string_view name) const;
  // Removes the directory `name` when it is empty.
  int RemoveEmptyDir(std::string_view name) const;
  // lstat of `name`.
  int StatChild(std::string_view name, struct stat& st) const;

  // Calls `visit` with the name of each entry but "." and "..", and its
  // type as readdir gives it (DT_UNKNOWN included). -1 when the directory
  // cannot be read.
  int ForEachEntry(const std::function<void(std::string_view, unsigned char)>& visit) const;

  // The directory itself.
  int Stat(struct stat& st) const;
  // Its path below `top` as the kernel shows it, through no link ("a/b/",
  // "" for `top` itself); none when the kernel does not show it or it is not
  // below `top`.
  std::optional<std::string> PathBelow(const ConfinedDir& top) const;
  // The directory itself opened for reading, to be flushed by another
  // thread; -1 with errno set when it cannot be.
  int OpenForSync() const;
  // fsync of the directory: makes its entries durable (one its owner may not
  // read or search is opened to it for the moment). 0 or an error number.
  int Sync() const;
  // Dates and mode; for a directory its owner may change but not read too.
  int SetTimes(const timespec times[2]) const;
  int SetMode(mode_t mode) const;

 private:
  friend struct ConfinedDirTestAccess;
  explicit ConfinedDir(common::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }

  common::UniqueFd fd_;
};

}  // namespace unzip

#endif  // UNZIP_CONFINED_PATH_H_
