#include "unzip/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iterator>
#include <type_traits>
#include <utility>
#include <variant>

#include "common/durability.h"
#include "unzip/member_rules.h"
#include "unzip/set_check.h"
#include "unzip/unpack_journal.h"

namespace unzip {

namespace {

constexpr int kTempAttempts = 8;
constexpr std::size_t kOpenDirectories = 32;
// Flushes waited for side by side: the file system joins their journal
// commits and cache flushes, which one after another cost most of the time
// of a set of many small files. A set of a few files is flushed in turn.
// As many where the descriptor limit leaves room for their files: each of
// them holds up to three batches (one being flushed, two queued).
constexpr std::size_t kFlushThreads = 32;
constexpr std::size_t kFewFlushThreads = 8;
// The most files one thread takes at a time.
constexpr std::size_t kFlushBatch = 8;
// Descriptors left to the rest of the call: the directories the writer and
// the staging keep open, the decoding's files, the archive.
constexpr rlim_t kReservedDescriptors = 256;

// Descriptors never given to staged files kept open for their flush: the
// flushes' and the decoding's own, and room besides.
constexpr std::size_t kKeptReserve = 768;
constexpr std::size_t kMostKept = std::size_t{1} << 20;

// How many files the commit's flushes may hold open at once.
std::size_t FlushDescriptors() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return kFlushThreads * 3 * kFlushBatch;
  return limit.rlim_cur <= kReservedDescriptors
             ? 0
             : static_cast<std::size_t>(limit.rlim_cur - kReservedDescriptors);
}
constexpr std::size_t kSideBySideFrom = 32;
constexpr std::size_t kDirectoriesSideBySideFrom = 4;

// Thrown inside Commit when a stop signal came during the moves: the moves
// are undone as for a failure, then CheckStop ends the process.
struct StopDuringCommit {};

std::string DeviceAndInode(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace

int ReadOnlyForLockTest(int fd) {
  struct stat st;
  if (fd < 0 || (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid())) return fd;
  // Another user's file that its mode keeps from this process stays so.
  ::close(fd);
  errno = EACCES;
  return -1;
}

int OpenToTestLock(const ConfinedDir& dir, std::string_view name) {
  const int fd = dir.OpenChild(name, O_WRONLY | O_NONBLOCK);
  if (fd >= 0 || errno != EACCES) return fd;
  return ReadOnlyForLockTest(dir.OpenChild(name, O_RDONLY | O_NONBLOCK));
}

int RemoveEvenIfClosed(const ConfinedDir& dir, std::string_view name) {
  if (dir.Remove(name) == 0) return 0;
  if (errno != EACCES) return -1;
  struct stat st;
  if (dir.Stat(st) != 0 || st.st_uid != ::geteuid()) return -1;
  const mode_t mode = st.st_mode & 07777;
  if (dir.SetMode(mode | 0300) != 0) return -1;
  const int removed = dir.Remove(name);
  const int saved = errno;
  dir.SetMode(mode);
  errno = saved;
  return removed;
}

// The owner of SIGTERM, SIGINT and SIGHUP for one unpacking, from its first
// change to its end: installs a handler for each that is still at its
// default action (an ignored SIGHUP under nohup stays ignored), and the
// destructor restores what was there. Without SA_RESTART, a write that waits
// (on a pipe) returns so that the stop is seen. The handler only notes the
// signal, in the one flag that a handler can reach; the unpacking acts on it
// where everything can still be put back.
class StopSignals {
 public:
  StopSignals() {
    for (Saved& saved : saved_) {
      struct sigaction current = {};
      if (::sigaction(saved.signal, nullptr, &current) != 0) continue;
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction action = {};
      action.sa_handler = Note;
      sigemptyset(&action.sa_mask);
      saved.installed = ::sigaction(saved.signal, &action, &saved.action) == 0;
    }
  }
  ~StopSignals() {
    for (Saved& saved : saved_) {
      if (saved.installed) ::sigaction(saved.signal, &saved.action, nullptr);
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The stop signal that came, or 0.
  static int Pending() { return pending_; }

 private:
  static void Note(int signal) { pending_ = signal; }

  struct Saved {
    int signal;
    bool installed = false;
    struct sigaction action = {};
  };
  static volatile std::sig_atomic_t pending_;
  Saved saved_[3] = {{SIGTERM}, {SIGINT}, {SIGHUP}};
};

volatile std::sig_atomic_t StopSignals::pending_ = 0;

bool FlushFailed(int err) { return err != 0 && err != EINVAL && err != EROFS; }

common::EFCreateError CreateFailed(const std::string& path) {
  return common::EFCreateError(common::Format("Unable to create file \"%s\"", {path}));
}

struct Staging::DirRecord {
  std::string path;  // from the root, the way it was first reached
  dev_t dev = 0;
  ino_t ino = 0;
  bool touched = false;  // BeforeChange has run
  bool existed = true;   // there before this call
  bool changed = false;  // gained, lost or changed an entry, or its attributes
  // Closed to writing, and open now only so that its files can be replaced:
  // no new entry may be made in it, as none could be when the members were
  // written in turn.
  bool open_for_replacement = false;
  mode_t mode = 0;  // before the first change, when it existed
  timespec times[2] = {};
  // The member that last made a new entry in it (a replacement of an entry
  // that was there is none: written in turn, it would not date the
  // directory).
  std::size_t last_new_entry = 0;
  std::size_t last_dating = 0;  // the member that last dated it (0: none)
  timespec dating[2] = {};
};

namespace {

// Large enough for any two names an archive can hold (16-bit lengths) many
// times over.
constexpr std::size_t kNameBlock = std::size_t{256} << 10;

}  // namespace

std::uint64_t Staging::Names::Add(std::string_view name, std::string_view then) {
  const std::size_t size = name.size() + then.size();
  if (blocks_.empty() || kNameBlock - used_ < size) {
    blocks_.push_back(std::make_unique<char[]>(kNameBlock));
    used_ = 0;
  }
  const std::uint64_t offset = (blocks_.size() - 1) * std::uint64_t{kNameBlock} + used_;
  char* out = std::copy(name.begin(), name.end(), blocks_.back().get() + used_);
  std::copy(then.begin(), then.end(), out);
  used_ += size;
  return offset;
}

std::string_view Staging::Names::Get(std::uint64_t offset, std::uint32_t size) const {
  if (size == 0) return {};
  return {blocks_[offset / kNameBlock].get() + offset % kNameBlock, size};
}

// A directory's mode and dates as a DirectoryAttributes change found them, and the
// mode it set.
struct Staging::Attributes {
  std::optional<mode_t> previous_mode;
  std::optional<mode_t> mode;
  bool dated = false;
  timespec previous_times[2] = {};
  bool temporary = false;  // opened for a replacement: closed again at the end
};

// The kinds of change, each with only the fields it needs: a set may have
// millions of members, so each is a few words, its names in names_. Undo
// puts back what the change did; Rollback runs it the latest change first,
// so that each finds the tree as the change left it.

// The first change of a directory: its mode and dates then are in its
// DirRecord.
struct Staging::FirstChange {
  std::uint32_t dir;

  void Undo(Staging& staging) const {
    const DirRecord& record = staging.dirs_[dir];
    if (record.existed) staging.Open(dir).SetTimes(record.times);
  }
};

// A directory made as the entry `name` of `parent`.
struct Staging::NewDirectory {
  std::uint64_t name;
  std::uint32_t name_size;
  std::uint32_t parent;

  void Undo(Staging& staging) const {
    // Its entries went before, being later changes: a directory left at a
    // name would keep a later set's file from it.
    staging.Open(parent).RemoveEmptyDir(staging.names_.Get(name, name_size));
  }
};

// A symbolic link made as the entry `name` of `dir`.
struct Staging::NewLink {
  std::uint64_t name;
  std::uint32_t name_size;
  std::uint32_t dir;

  void Undo(Staging& staging) const {
    const ConfinedDir& at = staging.Open(dir);
    const std::string_view link = staging.names_.Get(name, name_size);
    struct stat st;
    if (at.StatChild(link, st) == 0 && S_ISLNK(st.st_mode)) at.Remove(link);
  }
  // A kill during the moves leaves it for the next run to remove.
  void Plan(Staging& staging, JournalWriter& journal) const {
    journal.Add(
        Journal::Link{staging.dirs_[dir].path, std::string(staging.names_.Get(name, name_size))});
  }
};

// A directory's mode or dates changed: attributes_[index] holds what they
// were and what was set.
struct Staging::DirectoryAttributes {
  std::uint32_t dir;
  std::uint32_t index;

  void Undo(Staging& staging) const {
    const Attributes& set = staging.attributes_[index];
    const ConfinedDir& at = staging.Open(dir);
    if (set.previous_mode) at.SetMode(*set.previous_mode);
    if (set.dated) at.SetTimes(set.previous_times);
  }
  // The directory's mode as this change found it, or as it left it: the
  // moves replay the modes around them.
  void ModeBefore(Staging& staging) const {
    const Attributes& set = staging.attributes_[index];
    if (set.previous_mode) staging.Open(dir).SetMode(*set.previous_mode);
  }
  void ModeAfter(Staging& staging) const {
    const Attributes& set = staging.attributes_[index];
    if (set.mode) staging.Open(dir).SetMode(*set.mode);
  }
};

// A member's file staged under a temporary name in `dir`, for Commit to
// move into place.
struct Staging::StagedFile {
  enum class Moved : std::uint8_t { kNo, kExchanged, kBesideBackup, kNew };
  // Its temporary name's digits, and those of where the replaced file goes
  // (planned by the journal).
  std::uint64_t temp = 0;
  std::uint64_t backup = 0;
  std::uint64_t inode = 0;  // for the journal
  // Its place's name; the member's name (for messages) follows it unless it
  // is the directory's path and this name.
  std::uint64_t name = 0;
  std::uint32_t name_size = 0;
  std::uint32_t member_size = 0;
  std::uint32_t dir = 0;
  Moved moved = Moved::kNo;
  bool member_stored : 1 = false;  // member_size bytes of it follow the name
  bool existed : 1 = false;
  bool replaces_link : 1 = false;  // a link is at its place, replaced, never written through
  bool live : 1 = true;            // not superseded by a later member of the same place
  bool flushed : 1 = false;        // its data already on the disk

  // Its data goes; a move into place was undone before.
  void Undo(Staging& staging) const {
    if (live) staging.Open(dir).Remove(TemporaryName(temp));
  }
  void Plan(Staging& staging, JournalWriter& journal) {
    if (!live) return;
    backup = staging.NewBits();
    journal.Add(Journal::Move{staging.dirs_[dir].path, std::string(staging.NameOf(*this)), temp,
                              backup, inode});
  }
  // Into place, the replaced file kept at the backup name; throws
  // EFCreateError.
  void Move(Staging& staging);
  // Back out of place, the replaced file at its name again.
  void Unmove(Staging& staging);
};

// A change of any kind. Every pass over the changes visits them: one that
// calls Undo does not compile for a kind without it.
struct Staging::Change {
  std::variant<FirstChange, NewDirectory, NewLink, DirectoryAttributes, StagedFile> kind;
};

std::string_view Staging::NameOf(const StagedFile& file) const {
  return names_.Get(file.name, file.name_size);
}

std::string Staging::MemberOf(const StagedFile& file) const {
  if (file.member_stored) {
    return std::string(names_.Get(file.name + file.name_size, file.member_size));
  }
  return dirs_[file.dir].path + std::string(NameOf(file));
}

Staging::StagedFile& Staging::StagedAt(std::size_t index) {
  return std::get<StagedFile>(changes_[index].kind);
}

const Staging::StagedFile& Staging::StagedAt(std::size_t index) const {
  return std::get<StagedFile>(changes_[index].kind);
}

std::size_t Staging::FindSlot(DirId dir, std::string_view base) const {
  const std::size_t mask = staged_.size() - 1;
  std::size_t i = (std::hash<std::string_view>()(base) ^ (dir * 0x9E3779B97F4A7C15ULL)) & mask;
  for (;; i = (i + 1) & mask) {
    if (staged_[i] == 0) return i;
    const StagedFile& file = StagedAt(staged_[i] - 1);
    if (file.dir == dir && NameOf(file) == base) return i;
  }
}

std::size_t& Staging::StagedSlot(DirId dir, std::string_view base) {
  // At most half full, so that a probe ends soon at an empty slot.
  if (2 * (staged_count_ + 1) > staged_.size()) {
    std::vector<std::size_t> old(std::max<std::size_t>(64, 2 * staged_.size()), 0);
    old.swap(staged_);
    for (const std::size_t index : old) {
      if (index != 0) {
        const StagedFile& file = StagedAt(index - 1);
        staged_[FindSlot(file.dir, NameOf(file))] = index;
      }
    }
  }
  return staged_[FindSlot(dir, base)];
}

Staging::Staging(const ConfinedDir& root, std::string prefix)
    : root_(&root), prefix_(std::move(prefix)), random_(std::random_device{}()) {
  const std::size_t descriptors = FlushDescriptors();
  flush_threads_ = descriptors >= kFlushThreads * 3 ? kFlushThreads : kFewFlushThreads;
  flush_batch_ = std::clamp<std::size_t>(descriptors / (flush_threads_ * 3), 1, kFlushBatch);
  keep_budget_ = descriptors > kKeptReserve ? std::min(descriptors - kKeptReserve, kMostKept) : 0;
  // One record per member: 200,000 members cost some 11 MB of them.
  static_assert(sizeof(Change) <= 56, "a change stays a few words");
  static_assert(std::is_trivially_copyable_v<Change>, "a change is never valueless");
}

Staging::~Staging() {
  // The flusher's threads end first: nothing of this call runs on after it.
  flusher_.reset();
  if (!done_) Rollback();
  EndSignals();
}

DirId Staging::Register(const ConfinedDir& dir, const std::string& path) {
  struct stat st;
  if (dir.Stat(st) != 0) st = {};
  const std::string key = DeviceAndInode(st);
  const auto found = dir_ids_.find(key);
  if (found != dir_ids_.end()) return found->second;
  DirRecord record;
  record.path = path;
  record.dev = st.st_dev;
  record.ino = st.st_ino;
  dirs_.push_back(std::move(record));
  dir_ids_.emplace(key, dirs_.size() - 1);
  return dirs_.size() - 1;
}

void Staging::BeforeChange(DirId id, const ConfinedDir& dir) {
  // From the first change on, a stop puts everything back.
  if (!stop_signals_) stop_signals_ = std::make_unique<StopSignals>();
  DirRecord& record = dirs_[id];
  if (record.touched) return;
  record.touched = true;
  struct stat st = {};
  if (dir.Stat(st) == 0) {
    record.mode = st.st_mode & 07777;
    record.times[0] = st.st_atim;
    record.times[1] = st.st_mtim;
  }
  changes_.push_back({FirstChange{static_cast<std::uint32_t>(id)}});
  RemoveLeftovers(dir, record.path.empty());
}

void Staging::RemoveLeftovers(const ConfinedDir& dir, bool is_root) {
  std::vector<std::string> names;
  // A directory that cannot be read has nothing to be found in it.
  dir.ForEachEntry([&names, is_root](std::string_view name, unsigned char type) {
    if ((type == DT_REG || type == DT_UNKNOWN || (is_root && type == DT_DIR)) &&
        IsTemporaryName(name)) {
      names.emplace_back(name);
    }
  });
  for (const std::string& name : names) {
    struct stat st;
    if (dir.StatChild(name, st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      RemoveEvenIfClosed(dir, name);
    } else if (is_root && S_ISDIR(st.st_mode)) {
      // No member can make a directory of that name: the directory of a
      // check of the new set that a killed run left.
      RemoveTree(dir, name);
    }
  }
}

void Staging::CheckNewSet(const SetCheck& check, const std::string& output_dir,
                          const std::vector<std::string>& own_files) {
  CheckStop();
  // Nothing was unpacked where no output directory was ever opened.
  if (!root_->valid()) return;
  const DirId root_id = Register(*root_, "");
  // The view is a change of the output directory: its dates are put back on
  // a failure, and restored after a success unless a member made an entry.
  BeforeChange(root_id, *root_);
  dirs_[root_id].changed = true;
  StagedByDirectory staged;
  for (const Change& change : changes_) {
    const auto* file = std::get_if<StagedFile>(&change.kind);
    if (file == nullptr || !file->live) continue;
    const DirRecord& dir = dirs_[file->dir];
    staged[{dir.dev, dir.ino}].emplace_back(NameOf(*file), TemporaryName(file->temp));
  }
  const std::string name = TemporaryName(NewBits());
  if (root_->MakeChildDir(name, 0700) != 0) throw SetCheckFailed("its directory could not be made");
  CheckOutcome outcome;
  {
    const ConfinedDir view = root_->OpenChildDir(name);
    if (!view.valid() || !FillSetView(*root_, view, staged, own_files, true)) {
      outcome.status = "the set could not be laid out for it";
    } else {
      std::string path = output_dir;
      if (!path.empty() && path.back() != '/') path += '/';
      outcome = RunSetCheck(check, path + name, [] { return StopSignals::Pending() != 0; });
    }
  }
  RemoveTree(*root_, name);
  if (outcome.stopped) CheckStop();
  if (!outcome.passed) throw SetCheckFailed(outcome.status);
}

void Staging::MadeDirectory(DirId parent, DirId made, std::string_view name) {
  dirs_[parent].changed = true;
  dirs_[parent].last_new_entry = member_;
  dirs_[made].touched = true;
  dirs_[made].existed = false;
  changes_.push_back({NewDirectory{names_.Add(name), static_cast<std::uint32_t>(name.size()),
                                   static_cast<std::uint32_t>(parent)}});
}

void Staging::MadeLink(DirId dir, std::string_view name) {
  dirs_[dir].changed = true;
  dirs_[dir].last_new_entry = member_;
  changes_.push_back({NewLink{names_.Add(name), static_cast<std::uint32_t>(name.size()),
                              static_cast<std::uint32_t>(dir)}});
}

void Staging::SetDirectoryAttributes(DirId id, const ConfinedDir& dir, std::optional<mode_t> mode,
                                     std::time_t mtime) {
  BeforeChange(id, dir);
  struct stat st;
  if (dir.Stat(st) != 0) return;
  Attributes attributes;
  attributes.previous_mode = st.st_mode & 07777;
  attributes.previous_times[0] = st.st_atim;
  attributes.previous_times[1] = st.st_mtim;
  attributes.dated = true;
  attributes.mode = mode;
  const Change change{DirectoryAttributes{static_cast<std::uint32_t>(id),
                                          static_cast<std::uint32_t>(attributes_.size())}};
  attributes_.push_back(attributes);
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  dir.SetTimes(times);
  if (mode) dir.SetMode(*mode);
  DirRecord& record = dirs_[id];
  record.changed = true;
  record.open_for_replacement = false;
  record.last_dating = member_;
  record.dating[0] = times[0];
  record.dating[1] = times[1];
  changes_.push_back(change);
}

bool Staging::OpenForReplacement(DirId id, const ConfinedDir& dir) {
  struct stat st;
  if (dir.Stat(st) != 0 || st.st_uid != ::geteuid()) return false;
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 0300) == 0300) return false;  // closed for another reason
  BeforeChange(id, dir);
  if (dir.SetMode(mode | 0300) != 0) return false;
  dirs_[id].open_for_replacement = true;
  Attributes attributes;
  attributes.previous_mode = mode;
  attributes.mode = mode | 0300;
  attributes.temporary = true;
  changes_.push_back({DirectoryAttributes{static_cast<std::uint32_t>(id),
                                          static_cast<std::uint32_t>(attributes_.size())}});
  attributes_.push_back(attributes);
  return true;
}

bool Staging::TakesNoNewEntry(DirId dir) const { return dirs_[dir].open_for_replacement; }

std::optional<std::string> Staging::Find(DirId dir, std::string_view base) const {
  const std::size_t index = staged_.empty() ? 0 : staged_[FindSlot(dir, base)];
  if (index == 0) return std::nullopt;
  return TemporaryName(StagedAt(index - 1).temp);
}

void Staging::StartJournal() {
  if (journal_ != JournalState::kNone || !root_->valid()) return;
  BeforeChange(Register(*root_, ""), *root_);
  journal_writer_ = std::make_unique<JournalWriter>(*root_);
  // Where the output directory cannot take it, the unpacking goes on
  // without: a kill then leaves its staged files to a later unpacking.
  if (journal_writer_->made()) {
    journal_ = JournalState::kStaging;
  } else {
    journal_writer_.reset();
  }
}

TempFile Staging::MakeTemp(DirId id, const ConfinedDir& dir, std::optional<mode_t> mode) {
  BeforeChange(id, dir);
  // Before the first staged file has a name: a run killed from here on
  // leaves the journal, whose resolution by the next run (whatever its index
  // says) removes the staged files.
  StartJournal();
  TempFile temp;
  int fd = -1;
  // Named at once, in one call: the name it keeps until its move.
  for (int attempt = 0; fd < 0 && attempt < kTempAttempts; ++attempt) {
    const std::uint64_t bits = NewBits();
    std::string name = TemporaryName(bits);
    fd = dir.OpenChild(name, O_WRONLY | O_CREAT | O_EXCL, mode.value_or(0666));
    if (fd >= 0) {
      temp.bits = bits;
      temp.name = std::move(name);
      current_.emplace(id, temp.name);
    } else if (errno != EEXIST) {
      return TempFile();
    }
  }
  if (fd < 0) return TempFile();
  // New and private: no other process can know it, so it needs no lock.
  temp.fd.reset(fd);
  // What a creation gives depends on the umask and on the directory's
  // default ACL, both fixed for the call: checked once per directory and
  // mode, it spares changing the mode of every file.
  if (mode) {
    const std::pair<DirId, mode_t> key(id, *mode);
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

void Staging::Stage(DirId id, const ConfinedDir& dir, std::string_view base, TempFile& temp,
                    bool existed, bool flushed, const std::string& path) {
  struct stat st;
  const std::uint64_t inode = ::fstat(temp.fd.get(), &st) == 0 ? st.st_ino : 0;
  std::size_t& slot = StagedSlot(id, base);
  if (slot != 0) {
    // A later member of the same name: the earlier one's file goes.
    StagedFile& earlier = StagedAt(slot - 1);
    earlier.live = false;
    dir.Remove(TemporaryName(earlier.temp));
    existed = earlier.existed;
  } else {
    ++staged_count_;
  }
  StagedFile file;
  file.dir = static_cast<std::uint32_t>(id);
  file.temp = temp.bits;
  file.inode = inode;
  file.replaces_link = temp.replaces_link;
  file.existed = existed;
  file.flushed = flushed;
  // The messages' path is the prefix and the member's name, which mostly is
  // the directory's path and the name: kept only when it is not.
  const std::string_view member =
      std::string_view(path).substr(std::min(prefix_.size(), path.size()));
  const std::string& dir_path = dirs_[id].path;
  file.member_stored = member.size() != dir_path.size() + base.size() ||
                       !member.starts_with(dir_path) || !member.ends_with(base);
  file.name = names_.Add(base, file.member_stored ? member : std::string_view());
  file.name_size = static_cast<std::uint32_t>(base.size());
  if (file.member_stored) file.member_size = static_cast<std::uint32_t>(member.size());
  changes_.push_back({file});
  slot = changes_.size();
  current_.reset();
  DirRecord& record = dirs_[id];
  record.changed = true;
  if (!existed) record.last_new_entry = member_;
}

FileFlusher& Staging::Flusher() {
  if (!flusher_) {
    flusher_ =
        std::make_unique<FileFlusher>(common::FlushesToDisk() ? flush_threads_ : 0, FlushFailed);
  }
  return *flusher_;
}

bool Staging::Flush(common::UniqueFd fd, FileFlusher::Job job, bool side_by_side) {
  return side_by_side ? Flusher().Add(std::move(fd), job)
                      : FileFlusher::RunHere(std::move(fd), job, FlushFailed);
}

bool Staging::WaitForFlushes() { return !flusher_ || flusher_->Wait(); }

void Staging::Discard(const ConfinedDir& dir, TempFile& temp) {
  temp.fd.reset();
  if (!temp.name.empty()) dir.Remove(temp.name);
  current_.reset();
}

bool Staging::KeepOpen(common::UniqueFd& fd) {
  if (keep_budget_ == 0 || !common::FlushesToDisk() || changes_.empty()) return false;
  const auto* file = std::get_if<StagedFile>(&changes_.back().kind);
  if (file == nullptr || file->flushed) return false;
  --keep_budget_;
  kept_.emplace_back(changes_.size() - 1, std::move(fd));
  return true;
}

void Staging::CheckStop() {
  const int signal = StopSignals::Pending();
  if (signal == 0) return;
  // A decoding thread may still write through a kept descriptor: it stays
  // open, its number never given to another file, until the process ends
  // below.
  for (auto& kept : kept_) static_cast<void>(kept.second.release());
  Rollback();
  done_ = true;
  EndSignals();
  ::raise(signal);
  // Only a handler installed meanwhile by someone else gets here.
  std::_Exit(128 + signal);
}

const ConfinedDir& Staging::Open(DirId id) {
  for (std::size_t i = 0; i < open_.size(); ++i) {
    if (open_[i].first != id) continue;
    // One that could not be opened may be reachable now (a mode put back).
    if (!open_[i].second.valid()) {
      open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
    if (i != 0) std::swap(open_[i], open_[0]);
    return open_[0].second;
  }
  const DirRecord& record = dirs_[id];
  ConfinedDir dir = root_->OpenDirBelow(record.path);
  struct stat st;
  if (dir.valid() && (dir.Stat(st) != 0 || st.st_dev != record.dev || st.st_ino != record.ino)) {
    dir = ConfinedDir();
  }
  if (open_.size() == kOpenDirectories) open_.pop_back();
  open_.insert(open_.begin(), {id, std::move(dir)});
  return open_[0].second;
}

void Staging::FlushStaged() {
  if (!common::FlushesToDisk()) return;
  const auto unflushed = [](const Change& change) {
    const auto* file = std::get_if<StagedFile>(&change.kind);
    return file != nullptr && file->live && !file->flushed;
  };
  const auto files = static_cast<std::size_t>(std::ranges::count_if(changes_, unflushed));
  // Every write-back has started before the first wait.
  if (!WaitForFlushes()) throw common::EWriteError();
  const bool side_by_side = files >= kSideBySideFrom;
  // Side by side, a few files at a time to one thread: one hand-over for
  // several small files, and still enough waits at once for the file
  // system to join.
  const std::size_t batch =
      side_by_side ? std::clamp<std::size_t>(files / (4 * flush_threads_), 1, flush_batch_) : 1;
  std::vector<common::UniqueFd> gathered;
  const auto hand_over = [&] {
    if (gathered.empty()) return;
    const bool flushed =
        side_by_side ? Flusher().Add(std::exchange(gathered, {}), FileFlusher::Job::kSyncData)
                     : FileFlusher::RunHere(std::move(gathered.front()),
                                            FileFlusher::Job::kSyncData, FlushFailed);
    gathered.clear();
    if (!flushed) throw common::EWriteError();
  };
  auto kept = kept_.begin();
  for (std::size_t i = 0; i < changes_.size(); ++i) {
    const Change& change = changes_[i];
    // Through the descriptor still open where there is one; else opened
    // again by its name.
    common::UniqueFd fd;
    while (kept != kept_.end() && kept->first < i) ++kept;
    if (kept != kept_.end() && kept->first == i) fd = std::move(kept->second);
    if (!unflushed(change)) continue;
    if (StopSignals::Pending() != 0) {
      WaitForFlushes();
      CheckStop();
    }
    if (!fd.valid()) {
      const StagedFile& file = std::get<StagedFile>(change.kind);
      const ConfinedDir& dir = Open(file.dir);
      const std::string temp = TemporaryName(file.temp);
      fd.reset(dir.OpenChild(temp, O_RDONLY));
      // A file its owner may write but not read (0200, 0300).
      if (!fd.valid() && errno == EACCES) fd.reset(dir.OpenChild(temp, O_WRONLY));
      if (!fd.valid()) throw common::EWriteError();
    }
    gathered.push_back(std::move(fd));
    if (gathered.size() >= batch) hand_over();
  }
  hand_over();
  kept_.clear();
  // The journal and its name in the output directory, side by side with the
  // members: all on the disk before the first move.
  if (journal_ == JournalState::kPlanned) {
    common::UniqueFd root(root_->OpenForSync());
    if (!Flush(std::move(journal_fd_), FileFlusher::Job::kSyncData, side_by_side) ||
        !root.valid() || !Flush(std::move(root), FileFlusher::Job::kSync, side_by_side)) {
      throw common::EWriteError();
    }
  }
  if (!WaitForFlushes()) throw common::EWriteError();
}

void Staging::StagedFile::Move(Staging& staging) {
  const ConfinedDir& at = staging.Open(dir);
  const std::string_view place = staging.NameOf(*this);
  // The message's path is made only for a failure.
  const auto failed = [this, &staging] {
    return CreateFailed(staging.prefix_ + staging.MemberOf(*this));
  };
  const std::string staged = TemporaryName(temp);
  if (!at.valid()) throw failed();
  if (!existed) {
    if (at.RenameNoReplace(staged, place) == 0 ||
        (errno == EINVAL && at.Rename(staged, place) == 0)) {
      moved = Moved::kNew;
      return;
    }
    // Something came to be at the name meanwhile: it is replaced, and put
    // back on a failure, like any existing file.
    if (errno != EEXIST) throw failed();
    existed = true;
  }
  // Locked while it is replaced: a file another process holds locked is left
  // as it is. A link staged over has no lock of its own.
  struct stat st;
  const bool link = replaces_link && at.StatChild(place, st) == 0 && S_ISLNK(st.st_mode);
  const common::UniqueFd target(link ? -1 : OpenToTestLock(at, place));
  if (!link && (!target.valid() || ::fstat(target.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
                ::flock(target.get(), LOCK_EX | LOCK_NB) != 0)) {
    throw failed();
  }
  if (at.Exchange(staged, place) == 0) {
    moved = Moved::kExchanged;
    backup = temp;
    return;
  }
  if (errno != EINVAL) throw failed();
  // Where the file system cannot swap two names, the replaced file keeps a
  // second name (or, without hard links, moves to it) before the new one
  // takes its place: the name the journal planned for it.
  const std::string kept = TemporaryName(backup);
  const bool linked = at.LinkChild(place, kept) == 0;
  if (!linked && at.Rename(place, kept) != 0) throw failed();
  if (at.Rename(staged, place) != 0) {
    if (linked) {
      at.Remove(kept);
    } else {
      at.Rename(kept, place);
    }
    throw failed();
  }
  moved = Moved::kBesideBackup;
}

void Staging::StagedFile::Unmove(Staging& staging) {
  const ConfinedDir& at = staging.Open(dir);
  const std::string_view place = staging.NameOf(*this);
  const std::string staged = TemporaryName(temp);
  switch (moved) {
    case Moved::kNo:
      return;
    case Moved::kExchanged:
      at.Exchange(staged, place);
      break;
    case Moved::kBesideBackup:
      at.Rename(place, staged);
      at.Rename(TemporaryName(backup), place);
      break;
    case Moved::kNew:
      at.Rename(place, staged);
      break;
  }
  moved = Moved::kNo;
}

void Staging::UndoMoves() {
  // Back to the modes the directories had when the files were staged, the
  // latest change first; then forward again, each move undone in the state
  // in which it was made.
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    if (const auto* set = std::get_if<DirectoryAttributes>(&it->kind)) set->ModeBefore(*this);
  }
  UnmoveFrom(0);
}

void Staging::UnmoveFrom(std::size_t first) {
  for (std::size_t i = first; i < changes_.size(); ++i) {
    Change& change = changes_[i];
    if (const auto* set = std::get_if<DirectoryAttributes>(&change.kind)) {
      set->ModeAfter(*this);
    } else if (auto* file = std::get_if<StagedFile>(&change.kind)) {
      file->Unmove(*this);
    }
  }
}

void Staging::SyncDirectories(bool root) {
  const auto wanted = [this, root](DirId id) {
    const bool is_root = dirs_[id].path.empty();
    return is_root == root && (dirs_[id].changed || (root && journal_ != JournalState::kNone));
  };
  std::size_t count = 0;
  for (DirId id = 0; id < dirs_.size(); ++id) {
    if (wanted(id)) ++count;
  }
  // Waited for side by side, as the files' flushes: the file system joins
  // the journal commits that one directory after another would each pay.
  const bool side_by_side = common::FlushesToDisk() && count >= kDirectoriesSideBySideFrom;
  for (DirId id = 0; id < dirs_.size(); ++id) {
    if (!wanted(id)) continue;
    const ConfinedDir& dir = Open(id);
    if (!dir.valid()) throw common::EWriteError();
    common::UniqueFd fd(dir.OpenForSync());
    if (fd.valid()) {
      if (!Flush(std::move(fd), FileFlusher::Job::kSync, side_by_side)) {
        throw common::EWriteError();
      }
    } else if (FlushFailed(dir.Sync())) {
      // One its owner may not read: opened to it for the moment, here.
      throw common::EWriteError();
    }
  }
  if (!WaitForFlushes()) throw common::EWriteError();
}

void Staging::BeginJournal() {
  const bool moves = std::ranges::any_of(changes_, [](const Change& change) {
    const auto* file = std::get_if<StagedFile>(&change.kind);
    return file != nullptr && file->live;
  });
  if (!moves) {
    // Every staged file was superseded or none was made: no move to plan.
    if (journal_ == JournalState::kStaging) {
      journal_writer_.reset();
      root_->Remove(kJournalName);
      journal_ = JournalState::kNone;
    }
    return;
  }
  if (!journal_writer_) journal_writer_ = std::make_unique<JournalWriter>(*root_);
  JournalWriter& journal = *journal_writer_;
  // Where the output directory cannot take it, the moves go on without: a
  // kill then leaves what it leaves without a journal.
  if (!journal.made()) {
    journal_writer_.reset();
    return;
  }
  for (const DirRecord& record : dirs_) {
    if (record.touched && record.existed) {
      journal.Add(Journal::Directory{record.path, record.mode, {record.times[0], record.times[1]}});
    }
  }
  // The kinds that a kill during the moves leaves for the next run.
  for (Change& change : changes_) {
    std::visit(
        [this, &journal](auto& kind) {
          if constexpr (requires { kind.Plan(*this, journal); }) kind.Plan(*this, journal);
        },
        change.kind);
  }
  const bool finished = journal.Finish(journal_fd_);
  journal_writer_.reset();
  if (!finished) {
    journal_ = JournalState::kNone;
    throw common::EWriteError();
  }
  journal_ = JournalState::kPlanned;
}

void Staging::Commit() {
  CheckStop();
  // Written before the members are flushed, so that a run killed meanwhile
  // leaves the next run the names of its staged files; flushed with them,
  // before the first move.
  BeginJournal();
  // Every directory as it was before the members' modes (or as opened for a
  // replacement), so that each staged file can be opened again to be
  // flushed in a directory that a later member closed; the modes are set
  // again once the moves are done.
  for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
    const auto* set = std::get_if<DirectoryAttributes>(&it->kind);
    if (set == nullptr) continue;
    if (attributes_[set->index].temporary) {
      set->ModeAfter(*this);
    } else {
      set->ModeBefore(*this);
    }
  }
  FlushStaged();
  journal_fd_.reset();
  // A stop that came while the flushes were waited for: nothing has moved.
  CheckStop();
  try {
    MoveAll();
    // The directories below first, while they are still open to their
    // owner, the output directory, which holds the journal, last: once it is
    // on the disk with the journal marked done, the new set is whole after
    // any crash.
    SyncDirectories(false);
    SetFinalModes();
    if (StopSignals::Pending() != 0) throw StopDuringCommit();
    if (journal_ == JournalState::kPlanned) {
      if (root_->Rename(kJournalName, kJournalDoneName) != 0) throw common::EWriteError();
      journal_ = JournalState::kDone;
    }
    SyncDirectories(true);
  } catch (const StopDuringCommit&) {
    UndoMoves();
    CheckStop();
  } catch (...) {
    // Marked done, the journal would have a kill during the undoing leave
    // a mixed set: it plans the moves again first.
    if (journal_ == JournalState::kDone && root_->Rename(kJournalDoneName, kJournalName) == 0) {
      journal_ = JournalState::kPlanned;
    }
    UndoMoves();
    throw;
  }
  done_ = true;
  // The replaced files go last: a crash from here on leaves them for the
  // next run, which the journal's done marker names.
  for (const Change& change : changes_) {
    const auto* file = std::get_if<StagedFile>(&change.kind);
    if (file != nullptr && file->live && file->existed) {
      RemoveEvenIfClosed(Open(file->dir), TemporaryName(file->backup));
    }
  }
  if (journal_ == JournalState::kDone) root_->Remove(kJournalDoneName);
  journal_ = JournalState::kNone;
  // Each directory dated as when the members were written in turn: with
  // the dates a member gave it unless a later member made a new entry in it;
  // one that only had files replaced keeps the dates it had.
  for (DirId id = 0; id < dirs_.size(); ++id) {
    const DirRecord& record = dirs_[id];
    if (record.last_dating != 0 && record.last_dating >= record.last_new_entry) {
      Open(id).SetTimes(record.dating);
    } else if (record.last_dating == 0 && record.last_new_entry == 0 && record.existed &&
               record.changed) {
      Open(id).SetTimes(record.times);
    }
  }
  EndSignals();
}

void Staging::MoveAll() {
  // The latest change first, each directory's mode as it was when the file
  // was staged there: a directory that a later member closed to writing
  // still takes the file, as it did when the members were written in turn.
  for (std::size_t i = changes_.size(); i-- > 0;) {
    Change& change = changes_[i];
    if (const auto* set = std::get_if<DirectoryAttributes>(&change.kind)) {
      set->ModeBefore(*this);
    } else if (auto* file = std::get_if<StagedFile>(&change.kind); file != nullptr && file->live) {
      try {
        // A stop during the moves puts the old set back before it ends
        // the process.
        if (StopSignals::Pending() != 0) throw StopDuringCommit();
        file->Move(*this);
      } catch (...) {
        UnmoveFrom(i + 1);
        throw;
      }
    }
  }
}

void Staging::SetFinalModes() {
  for (std::size_t i = 0; i < changes_.size(); ++i) {
    const auto* change = std::get_if<DirectoryAttributes>(&changes_[i].kind);
    if (change == nullptr) continue;
    const Attributes& set = attributes_[change->index];
    if (!set.mode) continue;
    bool later_mode = false;
    for (std::size_t j = i + 1; j < changes_.size() && set.temporary && !later_mode; ++j) {
      const auto* later = std::get_if<DirectoryAttributes>(&changes_[j].kind);
      later_mode = later != nullptr && later->dir == change->dir &&
                   attributes_[later->index].mode && !attributes_[later->index].temporary;
    }
    // A directory opened for a replacement is closed again, unless a later
    // member gave it a mode of its own.
    Open(change->dir).SetMode(set.temporary && !later_mode ? *set.previous_mode : *set.mode);
  }
}

void Staging::Rollback() {
  // Every directory whose mode changed open to its owner first, the
  // shallower first so that the way to the deeper ones is open: below one
  // that a member made unsearchable or closed, what the archive made is
  // reached again. Each gets its exact mode back below, once its entries
  // are undone.
  std::vector<std::pair<std::size_t, const DirectoryAttributes*>> opened;
  for (const Change& change : changes_) {
    const auto* set = std::get_if<DirectoryAttributes>(&change.kind);
    if (set != nullptr && attributes_[set->index].previous_mode) {
      opened.emplace_back(dirs_[set->dir].path.size(), set);
    }
  }
  std::ranges::stable_sort(opened, {}, &std::pair<std::size_t, const DirectoryAttributes*>::first);
  for (const auto& [depth, set] : opened) {
    Open(set->dir).SetMode(*attributes_[set->index].previous_mode | 0700);
  }
  if (current_) Open(current_->first).Remove(current_->second);
  current_.reset();
  // The latest change first: each is undone in the state it was made in.
  // std::visit throws only for a valueless variant, and no change is ever
  // one: each kind is trivially copyable, so storing one cannot throw midway.
  try {
    for (auto it = changes_.rbegin(); it != changes_.rend(); ++it) {
      std::visit([this](const auto& kind) { kind.Undo(*this); }, it->kind);
    }
  } catch (const std::bad_variant_access&) {
    std::abort();
  }
  // Everything is back: the journal goes, and the output directory gets its
  // dates again after that last change.
  if (journal_ != JournalState::kNone) {
    journal_fd_.reset();
    journal_writer_.reset();
    root_->Remove(journal_ == JournalState::kDone ? kJournalDoneName : kJournalName);
    for (const DirRecord& record : dirs_) {
      if (record.path.empty() && record.touched && record.existed) root_->SetTimes(record.times);
    }
    journal_ = JournalState::kNone;
  }
  changes_.clear();
  staged_.clear();
  staged_count_ = 0;
}

void Staging::EndSignals() {
  if (!stop_signals_) return;
  stop_signals_.reset();
  // A stop that came after the last check still ends the run, now that
  // everything is either in place or put back.
  if (StopSignals::Pending() != 0) ::raise(StopSignals::Pending());
}

}  // namespace unzip
