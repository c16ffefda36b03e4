/*
 * Performs directory operations relative to a held descriptor, so that a name or path handed in
 * cannot lead outside that directory. Calls on a single name go through WithComponent, which
 * checks the name before a system call sees it; calls on a relative path go through OpenBeneath,
 * which lets the kernel confine the walk and falls back to OpenWithoutLinks where openat2 does not
 * exist. The held descriptor is an O_PATH one, good for lookups but not for reading, flushing or
 * changing the directory, so the listing, sync, date and mode calls first open "." through it.
 * Where that open is refused, dates and mode are set through the descriptor's /proc link.
 */
#include "unzip/confined_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/durability.h"

namespace unzip {

namespace {

// Runs `call` with `name` as a C string when it is one plain component;
// otherwise fails with EINVAL without calling it.
template <typename Call>
auto WithComponent(std::string_view name, Call call) -> decltype(call("")) {
  if (!IsPlainFileName(name)) {
    errno = EINVAL;
    return -1;
  }
  // A string_view need not end in a NUL, so the system call gets a terminated copy. The check
  // above has already refused an embedded NUL, which would cut the name short here.
  const std::string copy(name);
  return call(copy.c_str());
}

}  // namespace

int OpenWithoutLinks(int dirfd, const std::string& path, int flags, mode_t mode) {
  // Owns only the intermediate directories opened on the way; `dirfd` is never put in it and stays
  // the caller's.
  common::UniqueFd holder;
  int current = dirfd;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string component =
        path.substr(start, slash == std::string::npos ? slash : slash - start);
    // Compared before the component is opened, so "a/../b" fails after opening "a", with nothing
    // created. EXDEV is also what openat2 reports for a step that leaves, so callers see one error
    // for both ways.
    if (component == "..") {
      errno = EXDEV;
      return -1;
    }
    // Trailing slashes do not make another component. In "a//b/" the walk opens "a", skips the
    // empty component, and takes "b" as the last because only "/" follows it.
    const bool last =
        slash == std::string::npos || path.find_first_not_of('/', slash) == std::string::npos;
    const std::string step = component.empty() ? "." : component;
    if (last) return ::openat(current, step.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (!component.empty()) {
      // O_DIRECTORY is what refuses a link here: with O_PATH, O_NOFOLLOW alone would open the link
      // itself and succeed.
      const int next =
          ::openat(current, step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return -1;
      // Closes the previous directory, so this must come after the openat that still used it as
      // `current`.
      holder.reset(next);
      current = next;
    }
    start = slash + 1;
  }
}

int OpenBeneath(int dirfd, const std::string& path, int flags, mode_t mode) {
  const std::string target = path.empty() ? "." : path;
  open_how how{};
  how.flags = static_cast<decltype(how.flags)>(flags | O_CLOEXEC);  // open flags are never negative
  // openat2 rejects a nonzero mode with EINVAL when nothing is to be created, where openat would
  // ignore it.
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, target.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // EAGAIN means that a rename or mount elsewhere kept the kernel from proving that a ".." step
    // stayed below; a new try can succeed.
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS) return -1;
    return OpenWithoutLinks(dirfd, target, flags, mode);
  }
}

std::string ProcLinkOf(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::string ProcPathOf(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = ProcLinkOf(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  // readlink cuts a long target without an error, so a completely filled buffer counts as
  // truncated and gives "" rather than a wrong path.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::string();
  return std::string(buffer, static_cast<std::size_t>(n));
}

ConfinedDir ConfinedDir::OpenCallerPath(const std::string& path, bool create) {
  const char* dir = path.empty() ? "." : path.c_str();
  int fd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // The search starts at 1 to pass over the "/" of an absolute path: "/a/b" makes "/a" here, and
    // the mkdir after the loop makes "/a/b".
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      ::mkdir(path.substr(0, slash).c_str(), 0777);  // EEXIST and others: the open tells
    }
    ::mkdir(dir, 0777);
    fd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  return ConfinedDir(common::UniqueFd(fd));
}

ConfinedDir ConfinedDir::Duplicate() const {
  return ConfinedDir(common::UniqueFd(::fcntl(fd(), F_DUPFD_CLOEXEC, 0)));
}

ConfinedDir ConfinedDir::OpenDirBelow(const std::string& path) const {
  return ConfinedDir(common::UniqueFd(OpenBeneath(fd(), path, O_PATH | O_DIRECTORY)));
}

int ConfinedDir::OpenBelow(const std::string& path, int flags, mode_t mode) const {
  return OpenBeneath(fd(), path, flags, mode);
}

ConfinedDir ConfinedDir::OpenChildDir(std::string_view name) const {
  return ConfinedDir(common::UniqueFd(WithComponent(
      name, [this](const char* c) { return OpenBeneath(fd(), c, O_PATH | O_DIRECTORY); })));
}

int ConfinedDir::OpenChild(std::string_view name, int flags, mode_t mode) const {
  return WithComponent(
      name, [&](const char* c) { return ::openat(fd(), c, flags | O_NOFOLLOW | O_CLOEXEC, mode); });
}

int ConfinedDir::MakeChildDir(std::string_view name, mode_t mode) const {
  return WithComponent(name, [&](const char* c) { return ::mkdirat(fd(), c, mode); });
}

int ConfinedDir::MakeLink(std::string_view name, const std::string& target) const {
  // Only the link's own name is checked. The target is stored as given, even when absolute or
  // holding "..", and is confined only when OpenBeneath later follows the link.
  return WithComponent(name, [&](const char* c) { return ::symlinkat(target.c_str(), fd(), c); });
}

int ConfinedDir::Rename(std::string_view from, std::string_view to) const {
  // The checks are nested, so both names must be plain before the rename runs. The calls below
  // that take two names work the same way.
  return WithComponent(from, [&](const char* f) {
    return WithComponent(to, [&](const char* t) { return ::renameat(fd(), f, fd(), t); });
  });
}

int ConfinedDir::RenameNoReplace(std::string_view from, std::string_view to) const {
  return WithComponent(from, [&](const char* f) {
    return WithComponent(
        to, [&](const char* t) { return ::renameat2(fd(), f, fd(), t, RENAME_NOREPLACE); });
  });
}

int ConfinedDir::Exchange(std::string_view a, std::string_view b) const {
  return WithComponent(a, [&](const char* x) {
    return WithComponent(
        b, [&](const char* y) { return ::renameat2(fd(), x, fd(), y, RENAME_EXCHANGE); });
  });
}

int ConfinedDir::LinkChild(std::string_view from, std::string_view to) const {
  return WithComponent(from, [&](const char* f) {
    // With flags 0 linkat does not follow `from`: a symbolic link gets a second name itself, not
    // the file it points to.
    return WithComponent(to, [&](const char* t) { return ::linkat(fd(), f, fd(), t, 0); });
  });
}

int ConfinedDir::LinkChildInto(std::string_view from, const ConfinedDir& dir,
                               std::string_view to) const {
  return WithComponent(from, [&](const char* f) {
    return WithComponent(to, [&](const char* t) { return ::linkat(fd(), f, dir.fd(), t, 0); });
  });
}

int ConfinedDir::ReadLink(std::string_view name, std::string& target) const {
  return WithComponent(name, [&](const char* c) {
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlinkat(fd(), c, buffer, sizeof buffer);
    if (n < 0) return -1;
    if (static_cast<std::size_t>(n) >= sizeof buffer) {
      errno = ENAMETOOLONG;
      return -1;
    }
    // Assigned only on success; after a failure `target` still holds what the caller had in it.
    target.assign(buffer, static_cast<std::size_t>(n));
    return 0;
  });
}

int ConfinedDir::Remove(std::string_view name) const {
  return WithComponent(name, [&](const char* c) { return ::unlinkat(fd(), c, 0); });
}

int ConfinedDir::RemoveEmptyDir(std::string_view name) const {
  return WithComponent(name, [&](const char* c) { return ::unlinkat(fd(), c, AT_REMOVEDIR); });
}

int ConfinedDir::StatChild(std::string_view name, struct stat& st) const {
  return WithComponent(name,
                       [&](const char* c) { return ::fstatat(fd(), c, &st, AT_SYMLINK_NOFOLLOW); });
}

int ConfinedDir::ForEachEntry(
    const std::function<void(std::string_view, unsigned char)>& visit) const {
  // A new open rather than a duplicate: the held descriptor cannot be read, and a fresh one has
  // its own position, so each listing starts at the first entry.
  const int listed = ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return -1;
  DIR* dir = ::fdopendir(listed);
  // fdopendir takes over the descriptor only when it succeeds; until then it must be closed here.
  if (dir == nullptr) {
    ::close(listed);
    return -1;
  }
  while (const dirent* entry = ::readdir(dir)) {
    // Points into the entry that the next readdir may overwrite, so `visit` must copy a name it
    // wants to keep.
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") visit(name, entry->d_type);
  }
  ::closedir(dir);
  return 0;
}

int ConfinedDir::Stat(struct stat& st) const { return ::fstat(fd(), &st); }

std::optional<std::string> ConfinedDir::PathBelow(const ConfinedDir& top) const {
  const std::string path = ProcPathOf(fd());
  std::string prefix = ProcPathOf(top.fd());
  if (path.empty() || prefix.empty() || path.front() != '/') return std::nullopt;
  if (path == prefix) return std::string();
  // The added slash keeps "/out" from matching "/output/x"; with top "/out", "/out/a/b" gives
  // "a/b/". A top of "/" already ends in one.
  if (prefix.back() != '/') prefix += '/';
  // A removed directory's path is shown with " (deleted)" after it.
  if (!path.starts_with(prefix) || path.ends_with(" (deleted)")) return std::nullopt;
  return path.substr(prefix.size()) + "/";
}

int ConfinedDir::OpenForSync() const {
  // Unlike Sync, this does not change the mode when the directory cannot be read; it fails with
  // EACCES.
  return ::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int ConfinedDir::Sync() const {
  common::UniqueFd dir(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  int err = dir.valid() ? 0 : errno;
  struct stat st;
  // Opening "." needs both read and search permission, hence 0500: a directory of mode 0300
  // becomes 0700 for the open. The owner is compared first because changing the mode is the
  // owner's right.
  if (err == EACCES && Stat(st) == 0 && st.st_uid == ::geteuid() &&
      SetMode((st.st_mode & 07777) | 0500) == 0) {
    // A directory its owner may not read or search: open to it for a moment.
    dir.reset(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    err = dir.valid() ? 0 : errno;
    // The mode can go back before the flush, since an open descriptor keeps the access it was
    // opened with.
    SetMode(st.st_mode & 07777);
  }
  if (!dir.valid()) return err;
  return common::SyncFile(dir.get());
}

int ConfinedDir::SetTimes(const timespec times[2]) const {
  const common::UniqueFd dir(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) return ::futimens(dir.get(), times);
  // Its owner may date a directory it may not read: through the path
  // descriptor's /proc link, which names exactly this directory.
  return ::utimensat(AT_FDCWD, ProcLinkOf(fd()).c_str(), times, 0);
}

int ConfinedDir::SetMode(mode_t mode) const {
  const common::UniqueFd dir(::openat(fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // fchmod refuses an O_PATH descriptor, hence the readable one. The /proc link below serves a
  // directory that cannot be read, which is the case Sync relies on when it widens the mode.
  if (dir.valid()) return ::fchmod(dir.get(), mode);
  return ::chmod(ProcLinkOf(fd()).c_str(), mode);
}

}  // namespace unzip
