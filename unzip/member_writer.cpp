#include "unzip/member_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "common/errors.h"
#include "common/posix_file.h"
#include "unzip/confined_path.h"
#include "unzip/member_rules.h"
#include "unzip/staging.h"

namespace unzip {

namespace {

constexpr std::size_t kRememberedDirectories = 32;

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

// Where a member's file goes: the directory that holds it and its name
// there. The directory is borrowed from the writer, or owned; none when the
// file is only known by an open descriptor (written in place).
struct TargetPlace {
  const ConfinedDir* borrowed = nullptr;
  ConfinedDir owned;
  std::string base;

  const ConfinedDir* dir() const { return owned.valid() ? &owned : borrowed; }
};

// What OpenDirectory found.
struct OpenedDir {
  const ConfinedDir* dir = nullptr;  // borrowed from the writer; null: not there
  bool is_root = false;              // the output directory itself
  bool refused = false;              // making it would have made a directory of a caller's file
};

class StagedOutput : public OutputFile {
 public:
  // `path`: for messages. `target`: the existing file, locked, or the one
  // written in place; invalid for a new file. `temp`: where the bytes go and
  // what is moved to `place` (its fd invalid: they go to `target`).
  // `previous_mode`: the replaced file's. `seekable`: false for a pipe or a
  // device.
  StagedOutput(std::string path, TargetPlace place, common::UniqueFd target, TempFile temp,
               std::optional<mode_t> previous_mode, bool seekable, Staging& staging)
      : path_(std::move(path)),
        place_(std::move(place)),
        target_(std::move(target)),
        temp_(std::move(temp)),
        previous_mode_(previous_mode),
        seekable_(seekable),
        staging_(&staging) {}
  ~StagedOutput() override {
    if (!temp_.name.empty() && !temp_.anonymous && !committed_) {
      temp_.fd.reset();
      staging_->Discard(*place_.dir(), temp_);
    }
  }
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  void Write(const unsigned char* data, std::size_t size) override {
    const int fd = temp_.fd.valid() ? temp_.fd.get() : target_.get();
    if (common::WriteAll(fd, std::string_view(reinterpret_cast<const char*>(data), size)) != 0) {
      throw common::EWriteError();
    }
  }

  bool Restart() override {
    if (!seekable_) return false;
    const int fd = temp_.fd.valid() ? temp_.fd.get() : target_.get();
    return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0;
  }

  void Commit(std::time_t mtime, std::optional<mode_t> mode) override {
    const bool replacing = temp_.fd.valid();
    const int fd = replacing ? temp_.fd.get() : target_.get();
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::futimens(fd, times);  // a failure is not reported
    if (!mode && replacing) mode = previous_mode_;
    if (mode && !(replacing && temp_.created_mode == mode)) ::fchmod(fd, *mode);
    if (replacing && temp_.anonymous && !target_.valid() && LinkNew()) return;
    if (replacing) {
      if (temp_.anonymous && !staging_->Name(*place_.dir(), temp_)) throw CreateFailed(path_);
      // Close reports write errors that the file system delayed.
      if (temp_.fd.Close() != 0) throw common::EWriteError();
      if (staging_->MoveIntoPlace(*place_.dir(), temp_, place_.base) != 0) {
        throw CreateFailed(path_);
      }
      committed_ = true;
    }
    // Closing releases the lock on the replaced or written file.
    if (target_.Close() != 0 && !replacing) throw common::EWriteError();
    committed_ = true;
  }

 private:
  // Links the unnamed temporary file at the target's name when nothing is
  // there; false otherwise. EWriteError when its data cannot be stored.
  bool LinkNew() {
    // Nothing was at the name when the file was opened: the verified file is
    // linked there directly, which spares it a name of its own and a rename.
    if (!staging_->LinkInPlace(*place_.dir(), temp_, place_.base)) {
      return false;  // something came to be there meanwhile: replaced as usual
    }
    committed_ = true;
    if (temp_.fd.Close() != 0) {
      // Its data did not reach the file after all: the new name goes again.
      place_.dir()->Remove(place_.base);
      throw common::EWriteError();
    }
    return true;
  }

  std::string path_;
  TargetPlace place_;
  common::UniqueFd target_;
  TempFile temp_;
  std::optional<mode_t> previous_mode_;
  bool seekable_;
  Staging* staging_;
  bool committed_ = false;
};

}  // namespace

common::EZipError RefusedMember(const std::string& name, std::string_view reason) {
  return common::EZipError(common::Format("Cannot unzip item \"%s\" : %s", {name, reason}));
}

class MemberWriter::Impl {
 public:
  Impl(std::string output_dir, std::vector<std::string> own_files)
      : output_dir_(std::move(output_dir)), own_files_(std::move(own_files)) {
    // An empty outputDir is the working directory; a "/" appended to it would
    // make it the root directory.
    prefix_ = output_dir_;
    if (!prefix_.empty() && prefix_.back() != '/') prefix_ += '/';
  }

  std::string OutputPath(const std::string& name) const { return prefix_ + name; }
  const std::vector<std::string>& own_files() const { return own_files_; }

  void MakeDirectory(const std::string& name, std::time_t mtime, std::optional<mode_t> mode) {
    if (!OpenRoot(true)) return;
    const OpenedDir opened = OpenDirectory(RelativeOf(name), true);
    if (opened.refused) throw RefusedMember(name, kOwnFileReason);
    // The output directory's mode and dates are the caller's, however the
    // name reaches it ("./", "/", a link to ".").
    if (opened.dir == nullptr || opened.is_root) return;
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    opened.dir->SetTimes(times);
    if (mode) opened.dir->SetMode(*mode);
  }

  void MakeSymlink(const std::string& name, const std::string& target) {
    std::string dir, base;
    SplitLast(RelativeOf(name), dir, base);
    if (base.empty() || !OpenRoot(false)) return;
    const OpenedDir opened = OpenDirectory(dir, false);
    if (opened.dir == nullptr) return;
    if (IsOwnFile(base, opened.is_root, own_files_)) throw RefusedMember(name, kOwnFileReason);
    opened.dir->MakeLink(base, target);  // a failure is not reported
  }

  std::unique_ptr<OutputFile> OpenFile(const std::string& name, std::optional<mode_t> mode) {
    const std::string path = OutputPath(name);
    const std::string rel = RelativeOf(name);
    std::string dir, base;
    SplitLast(rel, dir, base);
    if (!OpenRoot(true)) throw CreateFailed(path);
    const OpenedDir parent = OpenDirectory(dir, true);
    if (parent.refused || (parent.dir != nullptr && IsOwnFile(base, parent.is_root, own_files_))) {
      throw RefusedMember(name, kOwnFileReason);
    }
    if (parent.dir == nullptr || base.empty()) throw CreateFailed(path);
    TargetPlace place{parent.dir, {}, base};

    // Non-blocking, so that a named pipe without a reader fails the open
    // (ENXIO) rather than waiting for one forever.
    const int fd = parent.dir->OpenChild(base, O_WRONLY | O_NONBLOCK);
    if (fd >= 0) return Prepare(path, std::move(place), common::UniqueFd(fd), true, mode, &dir);
    if (errno == ENOENT) return OpenNew(path, std::move(place), mode, dir);
    if (errno == ELOOP) return OpenThroughLink(name, path, rel, mode);
    throw CreateFailed(path);
  }

 private:
  bool OpenRoot(bool create) {
    if (root_.valid()) return true;
    root_ = ConfinedDir::OpenCallerPath(output_dir_, create);
    if (!root_.valid()) return false;
    struct stat st;
    if (root_.Stat(st) == 0) {
      root_dev_ = st.st_dev;
      root_ino_ = st.st_ino;
    }
    return true;
  }

  // `rel`, a path below the root, names one of the caller's files.
  bool ReachesOwnFile(const std::string& rel) const {
    std::string dir, base;
    SplitLast(rel, dir, base);
    return IsOwnFile(base, dir.empty(), own_files_);
  }

  bool IsRoot(const ConfinedDir& dir) const {
    if (dir.fd() == root_.fd()) return true;
    struct stat st;
    return dir.Stat(st) == 0 && st.st_dev == root_dev_ && st.st_ino == root_ino_;
  }

  // The path of the open file `fd` below the root as the kernel shows it,
  // or none when it cannot be read or lies elsewhere.
  std::optional<std::string> PathBelowRoot(int fd) const {
    const std::string root = ProcPathOf(root_.fd());
    const std::string path = ProcPathOf(fd);
    if (root.empty() || path.empty()) return std::nullopt;
    const std::string root_slash = root.back() == '/' ? root : root + "/";
    if (path.compare(0, root_slash.size(), root_slash) != 0) return std::nullopt;
    return path.substr(root_slash.size());
  }

  // The directory `dir` below the root, made with its missing parents when
  // `create` is set. The handle is the writer's, valid until the next call.
  OpenedDir OpenDirectory(const std::string& dir, bool create) {
    if (AddressesOutputDir(dir)) return {&root_, true, false};
    for (std::size_t i = 0; i < directories_.size(); ++i) {
      if (directories_[i].name == dir) {
        if (i != 0) std::swap(directories_[i], directories_[0]);
        return {&directories_[0].dir, directories_[0].is_root, false};
      }
    }
    ConfinedDir opened = root_.OpenDirBelow(dir);
    if (!opened.valid() && errno == ENOENT && create) {
      // Level by level, each step confined below the one before, so that no
      // directory is ever made through a link that leads elsewhere.
      opened = root_.Duplicate();
      std::size_t start = 0;
      while (opened.valid() && start < dir.size()) {
        std::size_t slash = dir.find('/', start);
        if (slash == std::string::npos) slash = dir.size();
        const std::string component = dir.substr(start, slash - start);
        start = slash + 1;
        if (component.empty() || component == ".") continue;
        // Through a link that leads back to the output directory, a directory
        // could take the name of one of the caller's files.
        if (IsOwnFile(component, IsRoot(opened), own_files_)) return {nullptr, false, true};
        opened.MakeChildDir(component, 0777);  // EEXIST and others: the open tells
        opened = opened.OpenChildDir(component);
      }
    }
    if (!opened.valid()) return {};
    const bool is_root = IsRoot(opened);
    if (directories_.size() == kRememberedDirectories) directories_.pop_back();
    directories_.insert(directories_.begin(), {dir, std::move(opened), is_root});
    return {&directories_[0].dir, is_root, false};
  }

  std::unique_ptr<OutputFile> OpenNew(const std::string& path, TargetPlace place,
                                      std::optional<mode_t> mode, const std::string& dir) {
    TempFile temp = staging_.MakeTemp(*place.dir(), mode, &dir);
    if (temp.fd.valid()) {
      return std::make_unique<StagedOutput>(path, std::move(place), common::UniqueFd(),
                                            std::move(temp), std::nullopt, true, staging_);
    }
    // No temporary file beside it: written in place.
    common::UniqueFd fd(place.dir()->OpenChild(place.base, O_WRONLY | O_CREAT, 0666));
    if (!fd.valid()) throw CreateFailed(path);
    return Prepare(path, std::move(place), std::move(fd), false, mode, &dir);
  }

  std::unique_ptr<OutputFile> OpenThroughLink(const std::string& name, const std::string& path,
                                              const std::string& rel, std::optional<mode_t> mode) {
    // Written through only while the link stays below outputDir.
    common::UniqueFd fd(root_.OpenBelow(rel, O_WRONLY | O_NONBLOCK));
    const bool existing = fd.valid();
    // A dangling link: its target is created, and written in place.
    if (!fd.valid() && errno == ENOENT) fd.reset(root_.OpenBelow(rel, O_WRONLY | O_CREAT, 0666));
    if (!fd.valid()) throw CreateFailed(path);
    // Where the link led, read once: for the caller's files, and for where a
    // replacement can be made.
    std::optional<std::string> reached;
    if (existing || !own_files_.empty()) reached = PathBelowRoot(fd.get());
    if (reached && ReachesOwnFile(*reached)) {
      // Made just now through a dangling link: not left at the caller's name.
      if (!existing) root_.Remove(*reached);
      throw RefusedMember(name, kOwnFileReason);
    }
    // The link's directory need not be the target's.
    TargetPlace place = existing && reached ? LocateLinkTarget(fd.get(), *reached) : TargetPlace();
    return Prepare(path, std::move(place), std::move(fd), existing, mode, nullptr);
  }

  // The common end once the file is open: the lock test, then a pipe or
  // device written in place, a regular file replaced through a temporary
  // file where one can be made beside it, otherwise truncated and written in
  // place.
  std::unique_ptr<OutputFile> Prepare(const std::string& path, TargetPlace place,
                                      common::UniqueFd target, bool existing,
                                      std::optional<mode_t> mode, const std::string* dir) {
    struct stat st;
    if (::fstat(target.get(), &st) != 0) throw CreateFailed(path);
    // Tested before anything changes the file: a file that another process
    // holds locked is left as it is.
    if (::flock(target.get(), LOCK_EX | LOCK_NB) != 0) throw CreateFailed(path);
    if (!S_ISREG(st.st_mode)) {
      // A device or a pipe is written in place, never replaced.
      ::fcntl(target.get(), F_SETFL, ::fcntl(target.get(), F_GETFL) & ~O_NONBLOCK);
      return std::make_unique<StagedOutput>(path, std::move(place), std::move(target), TempFile(),
                                            std::nullopt, false, staging_);
    }
    std::optional<mode_t> previous_mode;
    TempFile temp;
    if (existing) {
      previous_mode = st.st_mode & 0777;
      if (place.dir() != nullptr) {
        temp = staging_.MakeTemp(*place.dir(), mode ? mode : previous_mode, dir);
      }
    }
    if (!temp.fd.valid() && ::ftruncate(target.get(), 0) != 0) throw CreateFailed(path);
    return std::make_unique<StagedOutput>(path, std::move(place), std::move(target),
                                          std::move(temp), previous_mode, true, staging_);
  }

  // Where the file that a link led to lies (`rel`, its PathBelowRoot), so
  // that its replacement can be made beside it; no directory when that
  // cannot be established for sure.
  TargetPlace LocateLinkTarget(int fd, const std::string& rel) const {
    std::string dir, base;
    SplitLast(rel, dir, base);
    ConfinedDir parent = root_.OpenDirBelow(dir);
    if (!parent.valid() || base.empty()) return TargetPlace();
    struct stat at_name, opened;
    if (parent.StatChild(base, at_name) != 0 || ::fstat(fd, &opened) != 0 ||
        at_name.st_dev != opened.st_dev || at_name.st_ino != opened.st_ino) {
      return TargetPlace();
    }
    return TargetPlace{nullptr, std::move(parent), base};
  }

  struct RememberedDir {
    std::string name;
    ConfinedDir dir;
    bool is_root;
  };

  std::string output_dir_;
  std::string prefix_;
  std::vector<std::string> own_files_;
  ConfinedDir root_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  // Directories opened lately, most recent first: members mostly share a
  // directory with the one before.
  std::vector<RememberedDir> directories_;
  Staging staging_;
};

MemberWriter::MemberWriter(std::string output_dir, std::vector<std::string> own_files)
    : impl_(std::make_unique<Impl>(std::move(output_dir), std::move(own_files))) {}

MemberWriter::~MemberWriter() = default;

std::string MemberWriter::OutputPath(const std::string& name) const {
  return impl_->OutputPath(name);
}

const std::vector<std::string>& MemberWriter::own_files() const { return impl_->own_files(); }

void MemberWriter::MakeDirectory(const std::string& name, std::time_t mtime,
                                 std::optional<mode_t> mode) {
  impl_->MakeDirectory(name, mtime, mode);
}

void MemberWriter::MakeSymlink(const std::string& name, const std::string& target) {
  impl_->MakeSymlink(name, target);
}

std::unique_ptr<OutputFile> MemberWriter::OpenFile(const std::string& name,
                                                   std::optional<mode_t> mode) {
  return impl_->OpenFile(name, mode);
}

}  // namespace unzip
