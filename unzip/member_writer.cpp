#include "unzip/member_writer.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "common/errors.h"

namespace unzip {

namespace {

constexpr std::size_t kRememberedDirectories = 32;
constexpr int kTempAttempts = 8;

// Walks `path` below `dirfd` without following any symbolic link; used only
// where the kernel lacks openat2.
int OpenWithoutLinks(int dirfd, const std::string& path, int flags, mode_t mode) {
  common::UniqueFd holder;
  int current = dirfd;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string component =
        path.substr(start, slash == std::string::npos ? slash : slash - start);
    const bool last =
        slash == std::string::npos || path.find_first_not_of('/', slash) == std::string::npos;
    const std::string step = component.empty() ? "." : component;
    if (last) return ::openat(current, step.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    if (!component.empty()) {
      const int next =
          ::openat(current, step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return -1;
      holder.reset(next);
      current = next;
    }
    start = slash + 1;
  }
}

// Opens `path` relative to `dirfd`, following symbolic links only while
// they stay below `dirfd`: an absolute link, or one that climbs out, fails
// with EXDEV. Returns the descriptor or -1 with errno set.
int OpenBeneath(int dirfd, const std::string& path, int flags, mode_t mode = 0) {
  const std::string target = path.empty() ? "." : path;
  open_how how{};
  how.flags = static_cast<decltype(how.flags)>(flags | O_CLOEXEC);  // open flags are never negative
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, target.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EINTR || errno == EAGAIN) continue;
    if (errno != ENOSYS) return -1;
    return OpenWithoutLinks(dirfd, target, flags, mode);
  }
}

// The member's path below the output directory: a leading "/" only doubles
// the separator after outputDir, so it is dropped here.
std::string RelativeOf(const std::string& name) {
  const std::size_t first = name.find_first_not_of('/');
  return first == std::string::npos ? std::string() : name.substr(first);
}

void SplitLast(const std::string& rel, std::string& dir, std::string& base) {
  const std::size_t slash = rel.rfind('/');
  dir = slash == std::string::npos ? std::string() : rel.substr(0, slash + 1);
  base = slash == std::string::npos ? rel : rel.substr(slash + 1);
}

bool NamesNoComponent(const std::string& dir) {
  return dir.find_first_not_of("/.") == std::string::npos;
}

std::string ProcPathOf(int fd) {
  char buffer[PATH_MAX + 1];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) return std::string();
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace

OutputFile::~OutputFile() {
  if (!temp_name_.empty() && !committed_) {
    temp_.reset();
    ::unlinkat(parent_fd_, temp_name_.c_str(), 0);
  }
}

void OutputFile::Write(const unsigned char* data, std::size_t size) {
  const int fd = temp_.valid() ? temp_.get() : target_.get();
  if (common::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), size)) != 0) {
    throw common::EWriteError();
  }
}

bool OutputFile::Restart() {
  if (!seekable_) return false;
  const int fd = temp_.valid() ? temp_.get() : target_.get();
  return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
}

void OutputFile::Commit(std::time_t mtime, std::optional<mode_t> mode) {
  const int fd = temp_.valid() ? temp_.get() : target_.get();
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::futimens(fd, times);  // a failure is not reported
  if (!mode && temp_.valid()) mode = previous_mode_;
  if (mode && !(temp_.valid() && created_mode_ == mode)) ::fchmod(fd, *mode);
  if (temp_.valid()) {
    // Close reports write errors that the file system delayed.
    if (temp_.Close() != 0) throw common::EWriteError();
    if (::renameat(parent_fd_, temp_name_.c_str(), parent_fd_, base_.c_str()) != 0) {
      throw common::EFCreateError(common::Format("Unable to create file \"%s\"", {path_}));
    }
    committed_ = true;
  }
  // Closing releases the lock on the replaced or written file.
  if (target_.Close() != 0 && temp_name_.empty()) throw common::EWriteError();
  committed_ = true;
}

MemberWriter::MemberWriter(std::string output_dir)
    : output_dir_(std::move(output_dir)), random_(std::random_device{}()) {
  // An empty outputDir is the working directory; a "/" appended to it would
  // make it the root directory.
  prefix_ = output_dir_;
  if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
}

std::string MemberWriter::OutputPath(const std::string& name) const { return prefix_ + name; }

bool MemberWriter::OpenRoot(bool create) {
  if (root_.valid()) return true;
  const char* dir = output_dir_.empty() ? "." : output_dir_.c_str();
  int fd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT && create) {
    // outputDir is the caller's own path: created as given, links followed.
    for (std::size_t slash = output_dir_.find('/', 1); slash != std::string::npos;
         slash = output_dir_.find('/', slash + 1)) {
      ::mkdir(output_dir_.substr(0, slash).c_str(), 0777);
    }
    ::mkdir(dir, 0777);
    fd = ::open(dir, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  if (fd < 0) return false;
  root_.reset(fd);
  return true;
}

int MemberWriter::OpenDirectory(const std::string& dir, bool create) {
  if (NamesNoComponent(dir)) return root_.get();
  for (std::size_t i = 0; i < directories_.size(); ++i) {
    if (directories_[i].first == dir) {
      if (i != 0) std::swap(directories_[i], directories_[0]);
      return directories_[0].second.get();
    }
  }
  common::UniqueFd fd(OpenBeneath(root_.get(), dir, O_PATH | O_DIRECTORY));
  if (!fd.valid() && errno == ENOENT && create) {
    // Level by level, each step confined below the one before, so that no
    // directory is ever made through a link that leads elsewhere.
    fd.reset(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    std::size_t start = 0;
    while (fd.valid() && start < dir.size()) {
      std::size_t slash = dir.find('/', start);
      if (slash == std::string::npos) slash = dir.size();
      const std::string component = dir.substr(start, slash - start);
      start = slash + 1;
      if (component.empty() || component == ".") continue;
      ::mkdirat(fd.get(), component.c_str(), 0777);  // EEXIST and others: the open tells
      fd.reset(OpenBeneath(fd.get(), component, O_PATH | O_DIRECTORY));
    }
  }
  if (!fd.valid()) return -1;
  if (directories_.size() == kRememberedDirectories) directories_.pop_back();
  directories_.insert(directories_.begin(), {dir, std::move(fd)});
  return directories_[0].second.get();
}

std::string MemberWriter::TempName() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".tavrik-";
  std::uint64_t bits = random_();
  for (int i = 0; i < 12; ++i, bits >>= 4) name += kHex[bits & 0xF];
  return name;
}

void MemberWriter::OpenTemp(OutputFile& out, std::optional<mode_t> mode, const std::string* dir) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name = TempName();
    const int fd =
        ::openat(out.parent_fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                 mode.value_or(0666));
    if (fd >= 0) {
      out.temp_.reset(fd);
      // New and private: no other process can know it, so it needs no lock;
      // an existing target stays locked until the rename.
      out.temp_name_ = std::move(name);
      // What a creation gives depends on the umask and on the directory's
      // default ACL, both fixed for the call: checked once per directory and
      // mode, it spares changing the mode of every file.
      if (mode && dir != nullptr) {
        const std::pair<std::string, mode_t> key(*dir, *mode);
        struct stat st;
        if (exact_creation_.count(key) != 0) {
          out.created_mode_ = mode;
        } else if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == *mode) {
          exact_creation_.insert(key);
          out.created_mode_ = mode;
        }
      }
      return;
    }
    if (errno != EEXIST) return;
  }
}

void MemberWriter::MakeDirectory(const std::string& name, std::time_t mtime,
                                 std::optional<mode_t> mode) {
  if (!OpenRoot(true)) return;
  const int fd = OpenDirectory(RelativeOf(name), true);
  if (fd < 0) return;
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  common::UniqueFd dir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    // Its owner may date and change a directory it may not read: through
    // the path descriptor, which names exactly the directory found.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
    if (mode) ::chmod(path.c_str(), *mode);
    return;
  }
  ::futimens(dir.get(), times);
  if (mode) ::fchmod(dir.get(), *mode);
}

void MemberWriter::MakeSymlink(const std::string& name, const std::string& target) {
  std::string dir, base;
  SplitLast(RelativeOf(name), dir, base);
  if (base.empty() || !OpenRoot(false)) return;
  const int fd = OpenDirectory(dir, false);
  if (fd < 0) return;
  if (::symlinkat(target.c_str(), fd, base.c_str()) != 0) return;  // a failure is not reported
}

std::unique_ptr<OutputFile> MemberWriter::OpenFile(const std::string& name,
                                                   std::optional<mode_t> mode) {
  std::unique_ptr<OutputFile> out(new OutputFile);
  out->path_ = OutputPath(name);
  const auto fail = [&out]() {
    return common::EFCreateError(common::Format("Unable to create file \"%s\"", {out->path_}));
  };
  const std::string rel = RelativeOf(name);
  std::string dir, base;
  SplitLast(rel, dir, base);
  if (!OpenRoot(true)) throw fail();
  out->parent_fd_ = OpenDirectory(dir, true);
  if (out->parent_fd_ < 0 || base.empty()) throw fail();
  out->base_ = base;

  // Non-blocking so that a named pipe without a reader does not hang here.
  int fd = ::openat(out->parent_fd_, base.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  bool existing = fd >= 0;
  if (fd < 0 && errno == ENOENT) {
    OpenTemp(*out, mode, &dir);
    if (out->temp_.valid()) return out;
    // No temporary file beside it: written in place.
    fd = ::openat(out->parent_fd_, base.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    existing = false;
  } else if (fd < 0 && errno == ELOOP) {
    // A symbolic link: written through only while it stays below outputDir.
    fd = OpenBeneath(root_.get(), rel, O_WRONLY | O_NONBLOCK);
    existing = fd >= 0;
    // A dangling link: its target is created, and written in place.
    if (fd < 0 && errno == ENOENT) fd = OpenBeneath(root_.get(), rel, O_WRONLY | O_CREAT, 0666);
    out->parent_fd_ = -1;  // the link's directory need not be the target's
  } else if (fd < 0 && errno == ENXIO) {
    fd = ::openat(out->parent_fd_, base.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) throw fail();
  out->target_.reset(fd);

  struct stat st;
  if (::fstat(fd, &st) != 0) throw fail();
  // Tested before anything changes the file: a file that another process
  // holds locked is left as it is.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) throw fail();
  if (!S_ISREG(st.st_mode)) {
    // A device or a pipe is written in place, never replaced.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    out->seekable_ = false;
    return out;
  }
  if (existing) {
    out->previous_mode_ = st.st_mode & 0777;
    if (out->parent_fd_ < 0) {
      LocateLinkTarget(*out);
      if (out->parent_fd_ >= 0) OpenTemp(*out, mode ? mode : out->previous_mode_, nullptr);
    } else {
      OpenTemp(*out, mode ? mode : out->previous_mode_, &dir);
    }
  }
  if (!out->temp_.valid() && ::ftruncate(fd, 0) != 0) throw fail();
  return out;
}

// Finds the directory and name of the file that a link at the output path
// led to, so that its replacement can be made beside it. Leaves parent_fd_
// at -1 (write in place) when that cannot be established for sure.
void MemberWriter::LocateLinkTarget(OutputFile& out) {
  const std::string root = ProcPathOf(root_.get());
  const std::string target = ProcPathOf(out.target_.get());
  if (root.empty() || target.empty()) return;
  const std::string root_slash = root.back() == '/' ? root : root + "/";
  if (target.compare(0, root_slash.size(), root_slash) != 0) return;
  std::string dir, base;
  SplitLast(target.substr(root_slash.size()), dir, base);
  common::UniqueFd parent(OpenBeneath(root_.get(), dir, O_PATH | O_DIRECTORY));
  if (!parent.valid() || base.empty()) return;
  struct stat at_name, opened;
  if (::fstatat(parent.get(), base.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(out.target_.get(), &opened) != 0 || at_name.st_dev != opened.st_dev ||
      at_name.st_ino != opened.st_ino) {
    return;
  }
  out.parent_fd_ = parent.get();
  out.parent_owned_ = std::move(parent);
  out.base_ = base;
}

}  // namespace unzip
