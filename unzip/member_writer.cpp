#include "unzip/member_writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/durability.h"
#include "common/errors.h"
#include "common/lock_holder.h"
#include "common/posix_file.h"
#include "unzip/confined_path.h"
#include "unzip/member_rules.h"
#include "unzip/set_check.h"
#include "unzip/staging.h"

namespace unzip {

namespace {

constexpr std::size_t kRememberedDirectories = 32;
// As the kernel's own limit on links followed in one lookup.
constexpr int kMaxLinkHops = 40;
// How much of a member is written before its write-back is started again.
constexpr std::size_t kWriteBackStep = std::size_t{8} << 20;
// How much of a member written behind is written before its data so far is
// also waited for, beside the writes.
constexpr std::size_t kWaitStep = std::size_t{32} << 20;

// outputDir and a "/" unless it is empty or already ends with one: an empty
// outputDir is the working directory, and a "/" appended to it would make it
// the root directory.
std::string PrefixOf(const std::string& output_dir) {
  return output_dir.empty() || output_dir.back() == '/' ? output_dir : output_dir + "/";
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

// Where a member's file goes: the directory that holds it and its name
// there. The directory is borrowed from the writer, or owned.
struct TargetPlace {
  const ConfinedDir* borrowed = nullptr;
  ConfinedDir owned;
  DirId id = 0;
  std::string base;

  const ConfinedDir& dir() const { return owned.valid() ? owned : *borrowed; }
};

// What OpenDirectory found.
struct OpenedDir {
  const ConfinedDir* dir = nullptr;  // borrowed from the writer; null: not there
  DirId id = 0;
  bool is_root = false;  // the output directory itself
  bool refused = false;  // making it would have made a directory of a caller's file
};

class StagedOutput : public OutputFile {
 public:
  // `path`: for messages. `target`: the existing file, locked (a staged one
  // too), or a pipe or device written in place; invalid for a new file.
  // `temp`: where the bytes go, staged for `place` (invalid: they go to
  // `target`). `previous_mode`: the replaced file's. `existed`: a file is at
  // the place.
  StagedOutput(std::string path, TargetPlace place, common::UniqueFd target, TempFile temp,
               std::optional<mode_t> previous_mode, bool existed, Staging& staging)
      : path_(std::move(path)),
        place_(std::move(place)),
        target_(std::move(target)),
        temp_(std::move(temp)),
        previous_mode_(previous_mode),
        existed_(existed),
        staging_(&staging) {}
  ~StagedOutput() override {
    if (temp_.fd.valid()) staging_->Discard(place_.dir(), temp_);
  }
  StagedOutput(const StagedOutput&) = delete;
  StagedOutput& operator=(const StagedOutput&) = delete;

  void Write(const unsigned char* data, std::size_t size) override {
    const int fd = temp_.fd.valid() ? temp_.fd.get() : target_.get();
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n < 0 && errno == EINTR) {
        // A pipe whose reader waits: a stop signal ends the wait.
        staging_->CheckStop();
        continue;
      }
      if (n <= 0) throw common::EWriteError();
      data += n;
      size -= static_cast<std::size_t>(n);
      unflushed_ += static_cast<std::size_t>(n);
    }
    // A large member's write-back goes on while the rest of it is decoded.
    if (unflushed_ >= kWriteBackStep && temp_.fd.valid()) {
      common::StartWriteBack(temp_.fd.get());
      unflushed_ = 0;
    }
    staging_->CheckStop();
  }

  bool Restart() override {
    if (!temp_.fd.valid()) return false;
    return ::ftruncate(temp_.fd.get(), 0) == 0 && ::lseek(temp_.fd.get(), 0, SEEK_SET) == 0;
  }

  void Commit(std::time_t mtime, std::optional<mode_t> mode) override {
    const bool staged = temp_.fd.valid();
    const int fd = staged ? temp_.fd.get() : target_.get();
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::futimens(fd, times);  // a failure is not reported
    if (!mode && staged) mode = previous_mode_;
    // A file its owner may neither read nor write cannot be opened again to
    // be flushed with the others: it is flushed now, before anything moves
    // all the same.
    const bool flush_now = staged && mode && (*mode & 0600) == 0;
    if (flush_now && FlushFailed(common::SyncFileData(fd))) throw common::EWriteError();
    if (mode && !(staged && temp_.created_mode == mode)) ::fchmod(fd, *mode);
    if (staged) {
      staging_->Stage(place_.id, place_.dir(), place_.base, temp_, existed_, flush_now, path_);
      common::StartWriteBack(temp_.fd.get());
      // Close reports write errors that the file system delayed.
      if (temp_.fd.Close() != 0) throw common::EWriteError();
    }
    // Closing releases the lock on the file to be replaced, or ends the
    // writing in place.
    if (target_.Close() != 0 && !staged) throw common::EWriteError();
  }

  std::optional<PendingFile> StageBeforeData(std::time_t mtime,
                                             std::optional<mode_t> mode) override {
    if (!temp_.fd.valid()) return std::nullopt;
    if (!mode) mode = previous_mode_;
    // Set now, before the data: a later member that replaces this one sees
    // the mode it will have, and a descriptor open for writing writes
    // whatever the mode.
    if (mode && temp_.created_mode != mode) ::fchmod(temp_.fd.get(), *mode);
    // A file its owner may neither read nor write cannot be opened again to
    // be flushed with the others: it is flushed once written, before
    // anything moves all the same.
    const bool flush_now = mode && (*mode & 0600) == 0;
    staging_->Stage(place_.id, place_.dir(), place_.base, temp_, existed_, flush_now, path_);
    PendingFile pending{std::move(temp_.fd), -1, mtime, flush_now};
    // Flushed through the same descriptor at the commit where there is room.
    const int fd = pending.fd.get();
    if (staging_->KeepOpen(pending.fd)) pending.borrowed = fd;
    // Staged: the staging removes it on a failure.
    temp_ = TempFile();
    // Releases the lock on the file to be replaced; the move tests it again.
    target_.reset();
    return pending;
  }

 private:
  std::string path_;
  TargetPlace place_;
  common::UniqueFd target_;
  TempFile temp_;
  std::optional<mode_t> previous_mode_;
  bool existed_;
  Staging* staging_;
  std::size_t unflushed_ = 0;  // bytes written since the write-back last started
};

}  // namespace

// Writes blocks to a file on a thread of its own, in the order given, so
// that the decoding of the next block goes on meanwhile: two blocks, one
// being filled by the owner while the thread writes the other.
class PendingFileSink::WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {
    for (auto& block : blocks_) block.reset(new unsigned char[kBlock]);
    // The waiter first: the writing thread reads whether there is one.
    if (common::FlushesToDisk()) {
      try {
        waiter_ = std::thread([this] { WaitForData(); });
      } catch (const std::system_error&) {
        // Without it the write-back is only started; the commit's flush
        // waits for all of it.
      }
    }
    try {
      thread_ = std::thread([this] { Work(); });
    } catch (const std::system_error&) {
      // Without a thread the owner writes itself.
      End();
    }
  }
  ~WriteBehind() { End(); }
  WriteBehind(const WriteBehind&) = delete;
  WriteBehind& operator=(const WriteBehind&) = delete;

  bool started() const { return thread_.joinable(); }

  // Copies `size` bytes in, handing each full block over; false once a
  // write failed.
  bool Put(const unsigned char* data, std::size_t size) {
    while (size > 0) {
      const std::size_t n = std::min(size, kBlock - filled_);
      std::memcpy(blocks_[current_].get() + filled_, data, n);
      filled_ += n;
      data += n;
      size -= n;
      if (filled_ == kBlock && !HandOver()) return false;
    }
    return true;
  }

  // Hands over what is filled and waits until the thread has written
  // everything and a wait for the data under way is over; false when a
  // write or that wait failed. A failed wait is reported here: the file
  // system reports it once, so the commit's flush would not see it again.
  bool Drain() {
    if (filled_ > 0 && !HandOver()) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock,
                  [this] { return failed_ || (sizes_[0] == 0 && sizes_[1] == 0 && !wait_asked_); });
    return !failed_;
  }

 private:
  static constexpr std::size_t kBlock = Inflater::kBufferSize;

  // Gives the current block to the thread and waits until the other one is
  // free to be filled.
  bool HandOver() {
    std::unique_lock<std::mutex> lock(mutex_);
    sizes_[current_] = filled_;
    changed_.notify_all();
    current_ ^= 1;
    filled_ = 0;
    changed_.wait(lock, [this] { return failed_ || sizes_[current_] == 0; });
    return !failed_;
  }

  void Work() {
    std::size_t next = 0;
    std::size_t unflushed = 0;
    std::size_t unwaited = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return ending_ || sizes_[next] != 0; });
      if (sizes_[next] == 0) return;
      const std::size_t size = sizes_[next];
      lock.unlock();
      const bool written =
          common::WriteAll(
              fd_, std::string_view(reinterpret_cast<const char*>(blocks_[next].get()), size)) == 0;
      unflushed += size;
      unwaited += size;
      // A large member's write-back goes on while the rest of it is decoded.
      if (written && unflushed >= kWriteBackStep) {
        common::StartWriteBack(fd_);
        unflushed = 0;
      }
      lock.lock();
      if (!written) failed_ = true;
      // Waited for beside the writes, so that the commit's flush of the
      // file waits only for what came after; one wait at a time.
      if (written && unwaited >= kWaitStep && waiter_.joinable() && !wait_asked_) {
        wait_asked_ = true;
        unwaited = 0;
      }
      sizes_[next] = 0;
      next ^= 1;
      changed_.notify_all();
    }
  }

  void End() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (waiter_.joinable()) waiter_.join();
  }

  // On a thread of its own: waits until the data written so far is on the
  // disk each time it is asked to.
  void WaitForData() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return ending_ || wait_asked_; });
      if (ending_) return;
      lock.unlock();
      const bool synced = !FlushFailed(common::SyncFileData(fd_));
      lock.lock();
      if (!synced) failed_ = true;
      wait_asked_ = false;
      changed_.notify_all();
    }
  }

  const int fd_;
  std::unique_ptr<unsigned char[]> blocks_[2];
  // The owner's: the block it fills and how much of it is filled.
  std::size_t current_ = 0;
  std::size_t filled_ = 0;
  // Guards sizes_, failed_, ending_ and wait_asked_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t sizes_[2] = {};  // a block handed over, not yet written: its size
  bool failed_ = false;
  bool ending_ = false;
  bool wait_asked_ = false;  // the waiter is asked to, or is waiting
  std::thread thread_;
  std::thread waiter_;
};

PendingFileSink::PendingFileSink(PendingFile file, std::function<void()> between_writes,
                                 bool write_behind)
    : file_(std::move(file)), between_writes_(std::move(between_writes)) {
  if (write_behind) {
    behind_ = std::make_unique<WriteBehind>(file_.get());
    if (!behind_->started()) behind_.reset();
  }
}

PendingFileSink::~PendingFileSink() = default;

void PendingFileSink::Drain() {
  if (behind_ && !behind_->Drain()) throw common::EWriteError();
}

void PendingFileSink::Write(const unsigned char* data, std::size_t size) {
  if (behind_) {
    if (!behind_->Put(data, size)) throw common::EWriteError();
    return;
  }
  while (size > 0) {
    const ssize_t n = ::write(file_.get(), data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw common::EWriteError();
    data += n;
    size -= static_cast<std::size_t>(n);
    unflushed_ += static_cast<std::size_t>(n);
  }
  // A large member's write-back goes on while the rest of it is decoded.
  if (unflushed_ >= kWriteBackStep) {
    common::StartWriteBack(file_.get());
    unflushed_ = 0;
  }
  if (between_writes_) between_writes_();
}

bool PendingFileSink::Restart() {
  Drain();
  unflushed_ = 0;
  return ::ftruncate(file_.get(), 0) == 0 && ::lseek(file_.get(), 0, SEEK_SET) == 0;
}

void PendingFileSink::Finish() {
  Drain();
  behind_.reset();
  const timespec times[2] = {{file_.mtime, 0}, {file_.mtime, 0}};
  ::futimens(file_.get(), times);  // a failure is not reported
  if (file_.flush_now && FlushFailed(common::SyncFileData(file_.get()))) {
    throw common::EWriteError();
  }
  common::StartWriteBack(file_.get());
  // Close reports write errors that the file system delayed; a borrowed
  // descriptor's flush reports them.
  if (file_.fd.valid() && file_.fd.Close() != 0) throw common::EWriteError();
}

common::EZipError RefusedMember(const std::string& name, std::string_view reason) {
  return common::EZipError(common::Format("Cannot unzip item \"%s\" : %s", {name, reason}));
}

class MemberWriter::Impl {
 public:
  Impl(std::string output_dir, std::vector<std::string> own_files)
      : output_dir_(std::move(output_dir)),
        prefix_(PrefixOf(output_dir_)),
        own_files_(std::move(own_files)),
        staging_(root_, prefix_) {}

  std::string OutputPath(const std::string& name) const { return prefix_ + name; }
  const std::vector<std::string>& own_files() const { return own_files_; }

  void MakeDirectory(const std::string& name, std::time_t mtime, std::optional<mode_t> mode) {
    staging_.NextMember();
    if (!OpenRoot(true)) return;
    const OpenedDir opened = OpenDirectory(RelativeOf(name), true);
    if (opened.refused) throw RefusedMember(name, kOwnFileReason);
    // The output directory's mode and dates are the caller's, however the
    // name reaches it ("./", "/", a link to ".").
    if (opened.dir == nullptr || opened.is_root) return;
    staging_.SetDirectoryAttributes(opened.id, *opened.dir, mode, mtime);
    // Unsearchable to its owner now, it hides what is below it from the
    // later members, as when they were written in turn: a handle kept of a
    // directory below it would still reach there.
    if (mode && (*mode & S_IXUSR) == 0) directories_.clear();
  }

  void MakeSymlink(const std::string& name, const std::string& target) {
    staging_.NextMember();
    std::string dir, base;
    SplitLast(RelativeOf(name), dir, base);
    if (base.empty() || !OpenRoot(false)) return;
    const OpenedDir opened = OpenDirectory(dir, false);
    if (opened.dir == nullptr) return;
    if (IsOwnFile(base, opened.is_root, own_files_)) throw RefusedMember(name, kOwnFileReason);
    // An earlier member's file is there, though not yet in place.
    if (staging_.Find(opened.id, base) || staging_.TakesNoNewEntry(opened.id)) return;
    staging_.BeforeChange(opened.id, *opened.dir);
    // A failure is not reported.
    if (opened.dir->MakeLink(base, target) == 0) staging_.MadeLink(opened.id, base);
  }

  std::unique_ptr<OutputFile> OpenFile(const std::string& name, std::optional<mode_t> mode) {
    staging_.NextMember();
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
    TargetPlace place{parent.dir, {}, parent.id, base};
    if (const std::optional<std::string> staged = staging_.Find(parent.id, base)) {
      return OpenStaged(path, std::move(place), *staged, mode);
    }
    // Non-blocking, so that a named pipe without a reader fails the open
    // (ENXIO) rather than waiting for one forever.
    const int fd = OpenToTestLock(*parent.dir, base);
    if (fd >= 0) return Prepare(path, std::move(place), common::UniqueFd(fd), mode);
    if (errno == ENOENT) return OpenNew(path, std::move(place), mode);
    if (errno == ELOOP) return OpenThroughLink(name, path, rel, std::move(place), mode);
    throw CreateFailed(path);
  }

  void CheckStop() { staging_.CheckStop(); }

  void Commit() {
    // The administrator's check, when one is set, sees the new set before
    // anything of it goes live.
    if (const std::optional<SetCheck> check = SetCheckFromEnvironment()) {
      staging_.CheckNewSet(*check, output_dir_, own_files_);
    }
    staging_.Commit();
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
    root_id_ = staging_.Register(root_, "");
    return true;
  }

  bool IsRoot(const ConfinedDir& dir) const {
    if (dir.SameHandle(root_)) return true;
    struct stat st;
    return dir.Stat(st) == 0 && st.st_dev == root_dev_ && st.st_ino == root_ino_;
  }

  // The directory `dir` below the root, made with its missing parents when
  // `create` is set. The handle is the writer's, valid until the next call.
  OpenedDir OpenDirectory(const std::string& dir, bool create) {
    if (AddressesOutputDir(dir)) return {&root_, root_id_, true, false};
    for (std::size_t i = 0; i < directories_.size(); ++i) {
      if (directories_[i].name == dir) {
        if (i != 0) std::swap(directories_[i], directories_[0]);
        const RememberedDir& found = directories_[0];
        return {&found.dir, found.id, found.is_root, false};
      }
    }
    ConfinedDir opened = root_.OpenDirBelow(dir);
    DirId id = 0;
    if (opened.valid()) {
      id = staging_.Register(opened, dir);
    } else if (errno == ENOENT && create) {
      // Level by level, each step confined below the one before, so that no
      // directory is ever made through a link that leads elsewhere.
      opened = root_.Duplicate();
      id = root_id_;
      std::size_t start = 0;
      while (opened.valid() && start < dir.size()) {
        std::size_t slash = dir.find('/', start);
        if (slash == std::string::npos) slash = dir.size();
        const std::string component = dir.substr(start, slash - start);
        start = slash + 1;
        if (component.empty() || component == ".") continue;
        // Through a link that leads back to the output directory, a directory
        // could take the name of one of the caller's files.
        if (IsOwnFile(component, IsRoot(opened), own_files_)) return {nullptr, 0, false, true};
        // An earlier member's file is there, though not yet in place: no
        // directory can be made there.
        if (staging_.Find(id, component)) return {};
        staging_.BeforeChange(id, opened);
        // Other failures: the open below tells.
        const bool made =
            !staging_.TakesNoNewEntry(id) && opened.MakeChildDir(component, 0777) == 0;
        const DirId parent = id;
        opened = opened.OpenChildDir(component);
        if (!opened.valid()) break;
        id = staging_.Register(opened, dir.substr(0, start));
        if (made) staging_.MadeDirectory(parent, id, component);
      }
    }
    if (!opened.valid()) return {};
    const bool is_root = IsRoot(opened);
    if (directories_.size() == kRememberedDirectories) directories_.pop_back();
    directories_.insert(directories_.begin(), {dir, std::move(opened), id, is_root});
    return {&directories_[0].dir, id, is_root, false};
  }

  std::unique_ptr<OutputFile> OpenNew(const std::string& path, TargetPlace place,
                                      std::optional<mode_t> mode) {
    if (staging_.TakesNoNewEntry(place.id)) throw CreateFailed(path);
    TempFile temp = staging_.MakeTemp(place.id, place.dir(), mode);
    if (!temp.fd.valid()) throw CreateFailed(path);
    return std::make_unique<StagedOutput>(path, std::move(place), common::UniqueFd(),
                                          std::move(temp), std::nullopt, false, staging_);
  }

  // The link at the place is replaced by the member's file.
  std::unique_ptr<OutputFile> OpenOverLink(const std::string& path, TargetPlace place,
                                           std::optional<mode_t> mode) {
    TempFile temp = staging_.MakeTemp(place.id, place.dir(), mode);
    if (!temp.fd.valid()) throw CreateFailed(path);
    temp.replaces_link = true;
    return std::make_unique<StagedOutput>(path, std::move(place), common::UniqueFd(),
                                          std::move(temp), std::nullopt, true, staging_);
  }

  // An earlier member's file, staged as `staged`, is at the place: it stands
  // for the file there, as it would once in place.
  std::unique_ptr<OutputFile> OpenStaged(const std::string& path, TargetPlace place,
                                         const std::string& staged, std::optional<mode_t> mode) {
    common::UniqueFd fd(OpenToTestLock(place.dir(), staged));
    if (!fd.valid()) throw CreateFailed(path);
    return Prepare(path, std::move(place), std::move(fd), mode);
  }

  std::unique_ptr<OutputFile> OpenThroughLink(const std::string& name, const std::string& path,
                                              const std::string& rel, TargetPlace link,
                                              std::optional<mode_t> mode) {
    // Written through only while the link stays below outputDir.
    common::UniqueFd fd(root_.OpenBelow(rel, O_WRONLY | O_NONBLOCK));
    if (!fd.valid() && errno == EACCES) {
      fd.reset(ReadOnlyForLockTest(root_.OpenBelow(rel, O_RDONLY | O_NONBLOCK)));
    }
    // A link that no file can be written through (a loop, a link to a
    // directory): the member's file takes the link's place, or the link
    // would keep every later set from that name.
    if (!fd.valid() && (errno == ELOOP || errno == EISDIR)) {
      return OpenOverLink(path, std::move(link), mode);
    }
    if (!fd.valid() && errno != ENOENT) throw CreateFailed(path);
    bool missing_dir = false;
    std::optional<TargetPlace> end = FollowLinks(rel, &missing_dir);
    // A dangling link into a directory that is not there, likewise.
    if (!end && missing_dir) return OpenOverLink(path, std::move(link), mode);
    if (!end) throw CreateFailed(path);
    if (IsOwnFile(end->base, IsRoot(end->dir()), own_files_)) {
      throw RefusedMember(name, kOwnFileReason);
    }
    if (const std::optional<std::string> staged = staging_.Find(end->id, end->base)) {
      return OpenStaged(path, std::move(*end), *staged, mode);
    }
    // A dangling link: the file it names is made.
    if (!fd.valid()) return OpenNew(path, std::move(*end), mode);
    struct stat opened, at_end;
    if (::fstat(fd.get(), &opened) != 0 || end->dir().StatChild(end->base, at_end) != 0 ||
        opened.st_dev != at_end.st_dev || opened.st_ino != at_end.st_ino) {
      throw CreateFailed(path);
    }
    return Prepare(path, std::move(*end), std::move(fd), mode);
  }

  // Where the chain of links at `rel` ends: the entry on it that is not a
  // symbolic link, or that is missing. The directories on the way are the
  // kernel's to resolve, below the root; each link's target is read from
  // the directory that holds it. None when the chain leaves the root, is
  // too long, or cannot be read.
  // `missing_dir`: set when it ends because a directory on the way is not
  // there.
  std::optional<TargetPlace> FollowLinks(std::string rel, bool* missing_dir) {
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
      std::string dir, base;
      SplitLast(rel, dir, base);
      if (!IsPlainFileName(base)) return std::nullopt;
      ConfinedDir parent = root_.OpenDirBelow(dir);
      if (!parent.valid()) {
        *missing_dir = errno == ENOENT;
        return std::nullopt;
      }
      struct stat st;
      const bool missing = parent.StatChild(base, st) != 0;
      if (missing && errno != ENOENT) return std::nullopt;
      if (missing || !S_ISLNK(st.st_mode)) {
        const DirId id = staging_.Register(parent, dir);
        return TargetPlace{nullptr, std::move(parent), id, base};
      }
      std::string target;
      if (parent.ReadLink(base, target) != 0 || target.empty() || target.front() == '/') {
        return std::nullopt;
      }
      rel = dir + target;
    }
    return std::nullopt;
  }

  // The common end once the file is open: the lock test, then a pipe or
  // device written in place, a regular file staged for replacement in a
  // temporary file beside it.
  std::unique_ptr<OutputFile> Prepare(const std::string& path, TargetPlace place,
                                      common::UniqueFd target, std::optional<mode_t> mode) {
    struct stat st;
    if (::fstat(target.get(), &st) != 0) throw CreateFailed(path);
    // Tested before anything changes the file: a file that another process
    // holds locked is left as it is.
    if (::flock(target.get(), LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      throw common::WithCause(CreateFailed(path),
                              common::LockRefusalCause(path, target.get(), error));
    }
    if (!S_ISREG(st.st_mode)) {
      // A device or a pipe is written in place, never replaced: it must be
      // open for writing.
      if ((::fcntl(target.get(), F_GETFL) & O_ACCMODE) == O_RDONLY) throw CreateFailed(path);
      ::fcntl(target.get(), F_SETFL, ::fcntl(target.get(), F_GETFL) & ~O_NONBLOCK);
      return std::make_unique<StagedOutput>(path, std::move(place), std::move(target), TempFile(),
                                            std::nullopt, true, staging_);
    }
    const mode_t previous_mode = st.st_mode & 0777;
    const std::optional<mode_t> creation = mode ? mode : previous_mode;
    TempFile temp = staging_.MakeTemp(place.id, place.dir(), creation);
    // A directory closed to writing whose file may be written: replaced all
    // the same, the directory opened for it until the end.
    if (!temp.fd.valid() && (errno == EACCES || errno == EPERM) &&
        staging_.OpenForReplacement(place.id, place.dir())) {
      temp = staging_.MakeTemp(place.id, place.dir(), creation);
    }
    if (!temp.fd.valid()) throw CreateFailed(path);
    return std::make_unique<StagedOutput>(path, std::move(place), std::move(target),
                                          std::move(temp), previous_mode, true, staging_);
  }

  struct RememberedDir {
    std::string name;
    ConfinedDir dir;
    DirId id;
    bool is_root;
  };

  std::string output_dir_;
  std::string prefix_;
  std::vector<std::string> own_files_;
  ConfinedDir root_;
  dev_t root_dev_ = 0;
  ino_t root_ino_ = 0;
  DirId root_id_ = 0;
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

void MemberWriter::CheckStop() { impl_->CheckStop(); }

void MemberWriter::Commit() { impl_->Commit(); }

}  // namespace unzip
