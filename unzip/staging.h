// The changes one unpacking makes below its output directory, kept so that
// the old files stay in place until every member is verified and on the
// disk, and so that a failure puts everything back.
//
// - Regular files are staged: each member's data goes to a temporary file
//   (kTemporaryPrefix and 12 hex digits) in its target's directory, and the
//   staging remembers where it belongs. A file is staged (named, and seen
//   by later members) before its data is written, which the caller may do
//   on another thread (unzip/decode_pool.h); once written, its write-back is
//   started and it is closed there: no descriptor is held per member.
// - Commit's flushes of many files are waited for side by side, on a few
//   threads (FileFlusher), after every write-back has started.
// - Directories and symbolic links are made at once, so that later members
//   see them; the staging remembers what it made and which modes and dates
//   it changed, and the modes and dates of every existing directory before
//   its first change.
// - Commit writes the journal of the moves it plans (unzip/unpack_journal.h),
//   flushes every staged file and the journal with its name, moves the files into place (the
//   replaced file kept under a temporary name until the directories are
//   flushed too), flushes the directories, the output directory last with
//   the journal marked done, then removes the replaced files and the
//   marker. Any failure, or a destruction without Commit, puts everything
//   back: the staged files and the links made are removed, the changed
//   modes and dates restored, the journal removed, and the directories made
//   removed, the deepest first, when they are empty.
//   A run killed during the moves leaves the journal, which the next
//   unpacking (or ResolveInterruptedUnpacking) resolves first.
// - Before its first change in a directory, leftovers of the name pattern
//   that a killed run left there are removed: regular files, and in the
//   output directory the directory of a check of the new set
//   (unzip/set_check.h) with its contents.
// - From the first change on, SIGTERM, SIGINT and SIGHUP (those the process
//   has left at their default action; an ignored SIGHUP stays ignored) only
//   note the signal; CheckStop, called between writes, after the flushes
//   and between the moves, then puts everything back and ends the process by that signal. The
//   handlers are restored once Commit or the putting back is done.
#ifndef UNZIP_STAGING_H_
#define UNZIP_STAGING_H_

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/posix_file.h"
#include "unzip/confined_path.h"
#include "unzip/file_flusher.h"

namespace unzip {

class JournalWriter;
class StopSignals;
struct SetCheck;

// EFCreateError "Unable to create file \"%s\"": a member's file that cannot
// be written or put in place.
common::EFCreateError CreateFailed(const std::string& path);

// Opens the entry `name` of `dir` to test its lock: for writing, or, when
// its mode keeps this process, its owner, from writing it, for reading (a
// lock is the same either way, and replacing a file needs no right to write
// it). Never waits. -1 with errno set when neither open succeeds.
int OpenToTestLock(const ConfinedDir& dir, std::string_view name);
// `fd`, opened for reading because writing was refused, when the file is
// this process's own; otherwise closed, and -1 with EACCES.
int ReadOnlyForLockTest(int fd);

// Removes the file `name` from `dir`, also when a mode (a member's) closed
// `dir` to writing: the directory is opened to its owner for the removal
// and closed again, so that replaced files never pile up in it.
int RemoveEvenIfClosed(const ConfinedDir& dir, std::string_view name);

// Whether a flush's error number is a failure: a file system that cannot
// flush at all says so with EINVAL or EROFS, and that is tolerated.
bool FlushFailed(int err);

// A private temporary file made in a directory.
struct TempFile {
  common::UniqueFd fd;                 // invalid: none could be made
  std::string name;                    // its name
  std::uint64_t bits = 0;              // the digits of that name
  std::optional<mode_t> created_mode;  // the mode it is known to have been created with
  bool replaces_link = false;          // takes the place of a symbolic link
};

// A directory the unpacking reached, for the whole call.
using DirId = std::size_t;

class Staging {
 public:
  // `root`: the output directory's handle, borrowed; it may become valid
  // only after construction. `prefix`: what comes before a member's name in
  // messages.
  Staging(const ConfinedDir& root, std::string prefix);
  // Puts everything back unless Commit succeeded; restores the handlers.
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Called before each member: what it changes counts after what earlier
  // members changed.
  void NextMember() { ++member_; }

  // The id of the directory `dir`, which `path` (relative to the root)
  // reaches. Every way to the same directory gives the same id.
  DirId Register(const ConfinedDir& dir, const std::string& path);
  // Called before each change in `dir` (an entry made or removed, its mode
  // or dates); the first one records what to put back and removes
  // leftovers.
  void BeforeChange(DirId id, const ConfinedDir& dir);
  // `made` was just made in `parent` as its entry `name`.
  void MadeDirectory(DirId parent, DirId made, std::string_view name);
  // The link `name` was just made in `dir`.
  void MadeLink(DirId dir, std::string_view name);
  // Dates `dir` with `mtime` and sets its `mode` (none: unchanged), as a
  // directory member asks; failures are silent.
  void SetDirectoryAttributes(DirId id, const ConfinedDir& dir, std::optional<mode_t> mode,
                              std::time_t mtime);
  // Lets the owner write and search `dir`, until Commit ends, so that an
  // existing file in it can be replaced although the directory is closed
  // to writing. False when that is not this process's to change.
  bool OpenForReplacement(DirId id, const ConfinedDir& dir);

  // Whether `dir` takes no new entry: closed to writing, it is open only for
  // the replacement of its files.
  bool TakesNoNewEntry(DirId dir) const;

  // The temporary name of the file staged for `base` in `dir`, if any.
  std::optional<std::string> Find(DirId dir, std::string_view base) const;

  // A temporary file in `dir`, created with `mode` (none: 0666) less the
  // umask; invalid, with errno set, when none can be made.
  TempFile MakeTemp(DirId id, const ConfinedDir& dir, std::optional<mode_t> mode);
  // Stages `temp` (its mode set; its data written already, or to be
  // written through its descriptor, which stays the caller's, before
  // Commit) for `base` in `dir`, in place of what is staged there.
  // `existed`: a file that Commit must replace is at `base`. `flushed`: its
  // data will be on the disk before Commit, by the caller. `path`: for
  // messages, the prefix and the member's name.
  void Stage(DirId id, const ConfinedDir& dir, std::string_view base, TempFile& temp, bool existed,
             bool flushed, const std::string& path);

  // Keeps `fd`, the descriptor of the file just staged, open until Commit
  // flushes the file through it, where the descriptor limit leaves room;
  // the caller may go on writing through it (on another thread too) until
  // Commit. False, `fd` left as it is, when there is no room.
  bool KeepOpen(common::UniqueFd& fd);

  // Forgets `temp`, a temporary file not staged: removes it.
  void Discard(const ConfinedDir& dir, TempFile& temp);

  // When a stop signal has come: puts everything back and ends the process
  // by that signal.
  void CheckStop();

  // Runs `check` on the set as it will be after Commit, laid out in a
  // directory of its own below the output directory (`output_dir` as the
  // caller gave it), before anything is flushed or moved: the old set stays
  // whole and live while it runs. Throws EZipError (SetCheckFailed) when the
  // command fails, is killed or passes its time limit, or when the set cannot
  // be laid out for it; a stop signal puts everything back as CheckStop does.
  // `own_files`: the caller's files in the output directory, left out.
  void CheckNewSet(const SetCheck& check, const std::string& output_dir,
                   const std::vector<std::string>& own_files);

  // Flushes every staged file (EWriteError), moves each into place
  // (EFCreateError when one cannot be, a file another process holds locked
  // included), flushes every directory that changed (EWriteError), then
  // removes the replaced files. A failure puts everything back.
  void Commit();

 private:
  struct DirRecord;
  struct Attributes;
  // The kinds of change, each its own type with its own undo.
  struct FirstChange;
  struct NewDirectory;
  struct NewLink;
  struct DirectoryAttributes;
  struct StagedFile;
  struct Change;
  // The names the changes refer to, back to back in blocks that never move:
  // a change holds an offset and a size, not a string of its own, so that a
  // set of many members costs a few bytes of name each.
  class Names {
   public:
    // Where `name` now is, `then` right after it.
    std::uint64_t Add(std::string_view name, std::string_view then = {});
    std::string_view Get(std::uint64_t offset, std::uint32_t size) const;

   private:
    std::vector<std::unique_ptr<char[]>> blocks_;
    std::size_t used_ = 0;  // of the last block
  };

  std::string_view NameOf(const StagedFile& file) const;
  // The member's name of a staged file, for messages.
  std::string MemberOf(const StagedFile& file) const;
  // The staged file that changes_[index] holds.
  StagedFile& StagedAt(std::size_t index);
  const StagedFile& StagedAt(std::size_t index) const;
  // The index of the slot of `staged_` that holds the staged file of `base`
  // in `dir`, or of the empty one where it would go; `staged_` not empty.
  std::size_t FindSlot(DirId dir, std::string_view base) const;
  // That slot, with room made for one more file.
  std::size_t& StagedSlot(DirId dir, std::string_view base);
  std::uint64_t NewBits() { return random_(); }
  // A handle of the directory `id`, from a few kept open or opened again
  // by its path; invalid when it is not the same directory any more.
  const ConfinedDir& Open(DirId id);
  void RemoveLeftovers(const ConfinedDir& dir, bool is_root);
  // The one pool of threads for every flush of this call: the files' and
  // the directories' waits of the commit, each phase waited for
  // (WaitForFlushes) before the next. Made at the first flush handed to it;
  // used on the owner's thread only.
  FileFlusher& Flusher();
  // Runs `job` on `fd` on the pool when `side_by_side`, else here at once;
  // false when it, or an earlier job on the pool, failed.
  bool Flush(common::UniqueFd fd, FileFlusher::Job job, bool side_by_side);
  // Waits for every job on the pool so far; false when one failed.
  bool WaitForFlushes();
  void FlushStaged();
  // Every move undone, in the order that finds each directory as it was.
  void UndoMoves();
  // Forward from changes_[first]: each directory's mode set again as its
  // change set it, each move undone in the state in which it was made.
  void UnmoveFrom(std::size_t first);
  // Flushes the directories that changed: those below the output directory,
  // or (`root`) the output directory itself, also when only the journal
  // changed it.
  void SyncDirectories(bool root);
  // Makes the journal, empty, in the output directory (unzip/unpack_journal.h).
  void StartJournal();
  // Writes the journal of the planned moves into it.
  void BeginJournal();
  // Moves every staged file into place, each directory's mode replayed
  // around the moves; a failure undoes the moves made.
  void MoveAll();
  // The modes the members gave the directories, once the moves are done.
  void SetFinalModes();
  void Rollback();
  void EndSignals();

  const ConfinedDir* root_;
  std::string prefix_;
  std::mt19937_64 random_;
  std::size_t member_ = 0;
  std::vector<DirRecord> dirs_;
  std::unordered_map<std::string, DirId> dir_ids_;  // by device and inode
  // A deque: a set of many members grows it without copying it whole.
  std::deque<Change> changes_;
  std::vector<Attributes> attributes_;
  Names names_;
  // The live staged file of each place (directory and name), by open
  // addressing: each slot is an index into changes_ plus one, 0 when empty.
  std::vector<std::size_t> staged_;
  std::size_t staged_count_ = 0;
  // The named temporary file being written, not yet staged.
  std::optional<std::pair<DirId, std::string>> current_;
  std::vector<std::pair<DirId, ConfinedDir>> open_;  // most recent first
  // Directories and modes for which a file created with that mode was seen
  // to have exactly it (no umask bits or default ACL took any away).
  std::set<std::pair<DirId, mode_t>> exact_creation_;
  std::unique_ptr<FileFlusher> flusher_;
  // The flusher's threads, and the most files each takes at a time, as the
  // descriptor limit allows.
  std::size_t flush_threads_ = 0;
  std::size_t flush_batch_ = 1;
  // Staged files kept open for their flush (KeepOpen), by the index of
  // their change, in order; and how many more may be.
  std::vector<std::pair<std::size_t, common::UniqueFd>> kept_;
  std::size_t keep_budget_ = 0;
  std::unique_ptr<StopSignals> stop_signals_;  // from the first change to the end
  bool done_ = false;
  // Made before the first staged file (kStaging, empty), the moves written
  // into it at Commit (kPlanned), marked done once the new set is whole.
  enum class JournalState { kNone, kStaging, kPlanned, kDone };
  JournalState journal_ = JournalState::kNone;
  std::unique_ptr<JournalWriter> journal_writer_;  // the journal until its moves are written
  common::UniqueFd journal_fd_;                    // then until it is flushed
};

}  // namespace unzip

#endif  // UNZIP_STAGING_H_
