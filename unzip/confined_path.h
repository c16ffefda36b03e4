// Opening a path below a directory without ever leaving it: the security
// boundary of the unpacking. Every file, directory and link that a member
// makes is reached through these calls, so what they can open is all that an
// archive can reach.
//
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
#ifndef UNZIP_CONFINED_PATH_H_
#define UNZIP_CONFINED_PATH_H_

#include <sys/types.h>

#include <string>

namespace unzip {

int OpenBeneath(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// Walks `path` below `dirfd` component by component without following any
// symbolic link (ENOTDIR at one on the way, ELOOP at the end) and without
// climbing: a ".." component fails
// with EXDEV. Empty components (a leading "/" too) and "." stay where they
// are. Results as for OpenBeneath.
int OpenWithoutLinks(int dirfd, const std::string& path, int flags, mode_t mode = 0);

// The "/proc/self/fd" link of the open file `fd`: through it a path call
// reaches exactly that file.
std::string ProcLinkOf(int fd);

// The path the kernel shows for the open file `fd` (the target of its
// ProcLinkOf link), or "" when it cannot be read.
std::string ProcPathOf(int fd);

}  // namespace unzip

#endif  // UNZIP_CONFINED_PATH_H_
