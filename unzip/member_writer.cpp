#include "unzip/member_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "common/errors.h"
#include "unzip/confined_path.h"
#include "unzip/member_rules.h"

namespace unzip {

namespace {

constexpr std::size_t kRememberedDirectories = 32;
constexpr int kTempAttempts = 8;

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

common::EFCreateError CreateFailed(const std::string& path) {
  return common::EFCreateError(common::Format("Unable to create file \"%s\"", {path}));
}

std::string TempName(std::mt19937_64& random) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = ".tavrik-";
  std::uint64_t bits = random();
  for (int i = 0; i < 12; ++i, bits >>= 4) name += kHex[bits & 0xF];
  return name;
}

// The one named temporary file that exists at a time, for the signal
// handler: it may read the slot only while `armed` is set, and the slot is
// filled before that.
struct NamedTemp {
  volatile std::sig_atomic_t armed = 0;
  int dirfd = -1;
  char name[32] = {};
};
NamedTemp named_temp;

constexpr int kCleanupSignals[] = {SIGTERM, SIGINT, SIGHUP};
struct SavedAction {
  bool installed = false;
  struct sigaction action = {};
};
SavedAction saved_actions[std::size(kCleanupSignals)];

void RemoveNamedTempAndReraise(int signal) {
  const int saved_errno = errno;
  if (named_temp.armed != 0) ::unlinkat(named_temp.dirfd, named_temp.name, 0);
  errno = saved_errno;
  // The handler was reset to the default action on entry (SA_RESETHAND); the
  // signal stays blocked until the handler returns and then ends the process.
  ::raise(signal);
}

// Installs the handler for each cleanup signal still at its default action
// (an ignored SIGHUP under nohup stays ignored), once per writer.
void InstallCleanupHandlers() {
  for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    SavedAction& saved = saved_actions[i];
    if (saved.installed) continue;
    struct sigaction current = {};
    if (::sigaction(kCleanupSignals[i], nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    struct sigaction action = {};
    action.sa_handler = RemoveNamedTempAndReraise;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    if (::sigaction(kCleanupSignals[i], &action, &saved.action) == 0) saved.installed = true;
  }
}

void RestoreSignalHandlers() {
  for (std::size_t i = 0; i < std::size(kCleanupSignals); ++i) {
    SavedAction& saved = saved_actions[i];
    if (!saved.installed) continue;
    ::sigaction(kCleanupSignals[i], &saved.action, nullptr);
    saved.installed = false;
  }
}

void ArmNamedTemp(int dirfd, const std::string& name) {
  InstallCleanupHandlers();
  named_temp.armed = 0;
  named_temp.dirfd = dirfd;
  const std::size_t size = std::min(name.size(), sizeof named_temp.name - 1);
  std::memcpy(named_temp.name, name.data(), size);
  named_temp.name[size] = '\0';
  named_temp.armed = 1;
}

void DisarmNamedTemp() { named_temp.armed = 0; }

}  // namespace

common::EZipError RefusedMember(const std::string& name, std::string_view reason) {
  return common::EZipError(common::Format("Cannot unzip item \"%s\" : %s", {name, reason}));
}

OutputFile::OutputFile(std::string path, TargetPlace place, common::UniqueFd target, TempFile temp,
                       std::optional<mode_t> previous_mode, bool seekable, std::mt19937_64& random)
    : path_(std::move(path)),
      place_(std::move(place)),
      target_(std::move(target)),
      temp_(std::move(temp)),
      previous_mode_(previous_mode),
      seekable_(seekable),
      random_(&random) {}

OutputFile::~OutputFile() {
  if (!temp_.name.empty() && !temp_.anonymous && !committed_) {
    temp_.fd.reset();
    ::unlinkat(place_.dir_fd, temp_.name.c_str(), 0);
    DisarmNamedTemp();
  }
}

void OutputFile::Write(const unsigned char* data, std::size_t size) {
  const int fd = temp_.fd.valid() ? temp_.fd.get() : target_.get();
  if (common::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), size)) != 0) {
    throw common::EWriteError();
  }
}

bool OutputFile::Restart() {
  if (!seekable_) return false;
  const int fd = temp_.fd.valid() ? temp_.fd.get() : target_.get();
  return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
}

void OutputFile::Commit(std::time_t mtime, std::optional<mode_t> mode) {
  const bool replacing = temp_.fd.valid();
  const int fd = replacing ? temp_.fd.get() : target_.get();
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::futimens(fd, times);  // a failure is not reported
  if (!mode && replacing) mode = previous_mode_;
  if (mode && !(replacing && temp_.created_mode == mode)) ::fchmod(fd, *mode);
  if (replacing && temp_.anonymous && !target_.valid() && LinkNew()) return;
  if (replacing) {
    if (temp_.anonymous) LinkTemp();
    // Close reports write errors that the file system delayed.
    if (temp_.fd.Close() != 0) throw common::EWriteError();
    if (::renameat(place_.dir_fd, temp_.name.c_str(), place_.dir_fd, place_.base.c_str()) != 0) {
      throw CreateFailed(path_);
    }
    committed_ = true;
    DisarmNamedTemp();
  }
  // Closing releases the lock on the replaced or written file.
  if (target_.Close() != 0 && !replacing) throw common::EWriteError();
  committed_ = true;
}

bool OutputFile::LinkNew() {
  // Nothing was at the name when the file was opened: the verified file is
  // linked there directly, which spares it a name of its own and a rename.
  const std::string proc = ProcLinkOf(temp_.fd.get());
  if (::linkat(AT_FDCWD, proc.c_str(), place_.dir_fd, place_.base.c_str(), AT_SYMLINK_FOLLOW) !=
      0) {
    return false;  // something came to be there meanwhile: replaced as usual
  }
  committed_ = true;
  if (temp_.fd.Close() != 0) {
    // Its data did not reach the file after all: the new name goes again.
    ::unlinkat(place_.dir_fd, place_.base.c_str(), 0);
    throw common::EWriteError();
  }
  return true;
}

void OutputFile::LinkTemp() {
  // Linking an open file needs a privilege when done by descriptor; through
  // its /proc link it takes only the right to write the directory.
  const std::string proc = ProcLinkOf(temp_.fd.get());
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    if (::linkat(AT_FDCWD, proc.c_str(), place_.dir_fd, temp_.name.c_str(), AT_SYMLINK_FOLLOW) ==
        0) {
      temp_.anonymous = false;
      ArmNamedTemp(place_.dir_fd, temp_.name);
      return;
    }
    if (errno != EEXIST) break;
    temp_.name = TempName(*random_);
  }
  throw CreateFailed(path_);
}

MemberWriter::MemberWriter(std::string output_dir, std::vector<std::string> own_files)
    : output_dir_(std::move(output_dir)),
      own_files_(std::move(own_files)),
      random_(std::random_device{}()) {
  // An empty outputDir is the working directory; a "/" appended to it would
  // make it the root directory.
  prefix_ = output_dir_;
  if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
}

MemberWriter::~MemberWriter() { RestoreSignalHandlers(); }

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
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    root_dev_ = st.st_dev;
    root_ino_ = st.st_ino;
  }
  return true;
}

bool MemberWriter::IsRoot(int fd) const {
  if (fd == root_.get()) return true;
  struct stat st;
  return ::fstat(fd, &st) == 0 && st.st_dev == root_dev_ && st.st_ino == root_ino_;
}

bool MemberWriter::IsOwnFile(const std::string& base) const {
  return std::ranges::any_of(own_files_, [&base](const std::string& own) { return own == base; });
}

std::optional<std::string> MemberWriter::PathBelowRoot(int fd) const {
  const std::string root = ProcPathOf(root_.get());
  const std::string path = ProcPathOf(fd);
  if (root.empty() || path.empty()) return std::nullopt;
  const std::string root_slash = root.back() == '/' ? root : root + "/";
  if (path.compare(0, root_slash.size(), root_slash) != 0) return std::nullopt;
  return path.substr(root_slash.size());
}

int MemberWriter::OpenDirectory(const std::string& dir, bool create) {
  refused_ = false;
  last_is_root_ = true;
  if (AddressesOutputDir(dir)) return root_.get();
  for (std::size_t i = 0; i < directories_.size(); ++i) {
    if (directories_[i].dir == dir) {
      if (i != 0) std::swap(directories_[i], directories_[0]);
      last_is_root_ = directories_[0].is_root;
      return directories_[0].fd.get();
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
      // Through a link that leads back to the output directory, a directory
      // could take the name of one of the caller's files.
      if (IsOwnFile(component) && IsRoot(fd.get())) {
        refused_ = true;
        return -1;
      }
      ::mkdirat(fd.get(), component.c_str(), 0777);  // EEXIST and others: the open tells
      fd.reset(OpenBeneath(fd.get(), component, O_PATH | O_DIRECTORY));
    }
  }
  if (!fd.valid()) return -1;
  last_is_root_ = IsRoot(fd.get());
  if (directories_.size() == kRememberedDirectories) directories_.pop_back();
  directories_.insert(directories_.begin(), {dir, std::move(fd), last_is_root_});
  return directories_[0].fd.get();
}

TempFile MemberWriter::MakeTemp(int dir_fd, std::optional<mode_t> mode, const std::string* dir) {
  TempFile temp;
  int fd = -1;
  if (proc_links_ != 0) {
    // Unnamed until it is complete: nothing to leave behind if the process
    // dies on the way.
    fd = ::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode.value_or(0666));
    if (fd >= 0 && proc_links_ < 0) {
      proc_links_ = ProcPathOf(fd).empty() ? 0 : 1;
      if (proc_links_ == 0) {
        ::close(fd);
        fd = -1;
      }
    }
    if (fd >= 0) {
      temp.name = TempName(random_);
      temp.anonymous = true;
    }
  }
  // Where the file system has no unnamed files: a new name of its own.
  for (int attempt = 0; fd < 0 && attempt < kTempAttempts; ++attempt) {
    std::string name = TempName(random_);
    fd = ::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  mode.value_or(0666));
    if (fd >= 0) {
      temp.name = std::move(name);
      ArmNamedTemp(dir_fd, temp.name);
    } else if (errno != EEXIST) {
      return TempFile();
    }
  }
  if (fd < 0) return TempFile();
  // New and private: no other process can know it, so it needs no lock; an
  // existing target stays locked until the rename.
  temp.fd.reset(fd);
  // What a creation gives depends on the umask and on the directory's
  // default ACL, both fixed for the call: checked once per directory and
  // mode, it spares changing the mode of every file.
  if (mode && dir != nullptr) {
    const std::pair<std::string, mode_t> key(*dir, *mode);
    struct stat st;
    if (exact_creation_.count(key) != 0) {
      temp.created_mode = mode;
    } else if (::fstat(fd, &st) == 0 && (st.st_mode & 07777) == *mode) {
      exact_creation_.insert(key);
      temp.created_mode = mode;
    }
  }
  return temp;
}

void MemberWriter::MakeDirectory(const std::string& name, std::time_t mtime,
                                 std::optional<mode_t> mode) {
  if (!OpenRoot(true)) return;
  const int fd = OpenDirectory(RelativeOf(name), true);
  if (refused_) throw RefusedMember(name, kOwnFileReason);
  // The output directory's mode and dates are the caller's, however the
  // name reaches it ("./", "/", a link to ".").
  if (fd < 0 || last_is_root_) return;
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  common::UniqueFd dir(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    // Its owner may date and change a directory it may not read: through
    // the path descriptor, which names exactly the directory found.
    const std::string path = ProcLinkOf(fd);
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
  if (last_is_root_ && IsOwnFile(base)) throw RefusedMember(name, kOwnFileReason);
  if (::symlinkat(target.c_str(), fd, base.c_str()) != 0) return;  // a failure is not reported
}

std::unique_ptr<OutputFile> MemberWriter::OpenFile(const std::string& name,
                                                   std::optional<mode_t> mode) {
  const std::string path = OutputPath(name);
  const std::string rel = RelativeOf(name);
  std::string dir, base;
  SplitLast(rel, dir, base);
  if (!OpenRoot(true)) throw CreateFailed(path);
  const int parent = OpenDirectory(dir, true);
  if (refused_ || (parent >= 0 && last_is_root_ && IsOwnFile(base))) {
    throw RefusedMember(name, kOwnFileReason);
  }
  if (parent < 0 || base.empty()) throw CreateFailed(path);
  TargetPlace place{parent, {}, base};

  // Non-blocking, so that a named pipe without a reader fails the open
  // (ENXIO) rather than waiting for one forever.
  const int fd = ::openat(parent, base.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return OpenExisting(path, std::move(place), common::UniqueFd(fd), mode, dir);
  if (errno == ENOENT) return OpenNew(path, std::move(place), mode, dir);
  if (errno == ELOOP) return OpenThroughLink(name, path, rel, mode);
  throw CreateFailed(path);
}

std::unique_ptr<OutputFile> MemberWriter::OpenNew(const std::string& path, TargetPlace place,
                                                  std::optional<mode_t> mode,
                                                  const std::string& dir) {
  TempFile temp = MakeTemp(place.dir_fd, mode, &dir);
  if (temp.fd.valid()) {
    return std::make_unique<OutputFile>(path, std::move(place), common::UniqueFd(), std::move(temp),
                                        std::nullopt, true, random_);
  }
  // No temporary file beside it: written in place.
  common::UniqueFd fd(::openat(place.dir_fd, place.base.c_str(),
                               O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) throw CreateFailed(path);
  return Prepare(path, std::move(place), std::move(fd), false, mode, &dir);
}

std::unique_ptr<OutputFile> MemberWriter::OpenExisting(const std::string& path, TargetPlace place,
                                                       common::UniqueFd fd,
                                                       std::optional<mode_t> mode,
                                                       const std::string& dir) {
  return Prepare(path, std::move(place), std::move(fd), true, mode, &dir);
}

std::unique_ptr<OutputFile> MemberWriter::OpenThroughLink(const std::string& name,
                                                          const std::string& path,
                                                          const std::string& rel,
                                                          std::optional<mode_t> mode) {
  // Written through only while the link stays below outputDir.
  common::UniqueFd fd(OpenBeneath(root_.get(), rel, O_WRONLY | O_NONBLOCK));
  const bool existing = fd.valid();
  // A dangling link: its target is created, and written in place.
  if (!fd.valid() && errno == ENOENT)
    fd.reset(OpenBeneath(root_.get(), rel, O_WRONLY | O_CREAT, 0666));
  if (!fd.valid()) throw CreateFailed(path);
  // Where the link led, read once: for the caller's files, and for where a
  // replacement can be made.
  std::optional<std::string> reached;
  if (existing || !own_files_.empty()) reached = PathBelowRoot(fd.get());
  if (reached && IsOwnFile(*reached)) {
    // Made just now through a dangling link: not left at the caller's name.
    if (!existing) ::unlinkat(root_.get(), reached->c_str(), 0);
    throw RefusedMember(name, kOwnFileReason);
  }
  // The link's directory need not be the target's.
  TargetPlace place = existing && reached ? LocateLinkTarget(fd.get(), *reached) : TargetPlace();
  return Prepare(path, std::move(place), std::move(fd), existing, mode, nullptr);
}

std::unique_ptr<OutputFile> MemberWriter::Prepare(const std::string& path, TargetPlace place,
                                                  common::UniqueFd target, bool existing,
                                                  std::optional<mode_t> mode,
                                                  const std::string* dir) {
  struct stat st;
  if (::fstat(target.get(), &st) != 0) throw CreateFailed(path);
  // Tested before anything changes the file: a file that another process
  // holds locked is left as it is.
  if (::flock(target.get(), LOCK_EX | LOCK_NB) != 0) throw CreateFailed(path);
  if (!S_ISREG(st.st_mode)) {
    // A device or a pipe is written in place, never replaced.
    ::fcntl(target.get(), F_SETFL, ::fcntl(target.get(), F_GETFL) & ~O_NONBLOCK);
    return std::make_unique<OutputFile>(path, std::move(place), std::move(target), TempFile(),
                                        std::nullopt, false, random_);
  }
  std::optional<mode_t> previous_mode;
  TempFile temp;
  if (existing) {
    previous_mode = st.st_mode & 0777;
    if (place.dir_fd >= 0) temp = MakeTemp(place.dir_fd, mode ? mode : previous_mode, dir);
  }
  if (!temp.fd.valid() && ::ftruncate(target.get(), 0) != 0) throw CreateFailed(path);
  return std::make_unique<OutputFile>(path, std::move(place), std::move(target), std::move(temp),
                                      previous_mode, true, random_);
}

TargetPlace MemberWriter::LocateLinkTarget(int fd, const std::string& rel) const {
  std::string dir, base;
  SplitLast(rel, dir, base);
  common::UniqueFd parent(OpenBeneath(root_.get(), dir, O_PATH | O_DIRECTORY));
  if (!parent.valid() || base.empty()) return TargetPlace();
  struct stat at_name, opened;
  if (::fstatat(parent.get(), base.c_str(), &at_name, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::fstat(fd, &opened) != 0 || at_name.st_dev != opened.st_dev ||
      at_name.st_ino != opened.st_ino) {
    return TargetPlace();
  }
  const int dir_fd = parent.get();
  return TargetPlace{dir_fd, std::move(parent), base};
}

}  // namespace unzip
