// The journal of one unpacking's moves: made in the output directory
// before the first staged file (empty until the moves are planned), written
// and flushed before the first staged file is moved into place, so that a run
// killed during the moves (SIGKILL, a power cut) leaves the next run what it
// needs to put the old set back. Once every move and the directories are on
// the disk, the journal is renamed to kJournalDoneName, which says the new
// set is whole and only the replaced files are left to remove; that name
// goes too before the unpacking returns.
//
// Both names (kJournalName, kJournalDoneName in unzip/member_rules.h) are
// the program's own (IsOwnFile): no member may make or
// replace them, and the sweep of leftovers leaves them alone.
#ifndef UNZIP_UNPACK_JOURNAL_H_
#define UNZIP_UNPACK_JOURNAL_H_

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/posix_file.h"
#include "unzip/confined_path.h"
#include "unzip/member_rules.h"

namespace unzip {

struct Journal {
  // A staged file and its planned move: `dir` (from the output directory,
  // "" for itself) holds `name`; before the move the new data is at the
  // temporary name of `temp`, with inode `inode`; where the file system
  // cannot swap two names, the replaced file gets the temporary name of
  // `backup` first. After a swap the replaced file is at `temp`.
  struct Move {
    std::string dir;
    std::string name;
    std::uint64_t temp = 0;
    std::uint64_t backup = 0;
    std::uint64_t inode = 0;
  };
  // A link a member made.
  struct Link {
    std::string dir;
    std::string name;
  };
  // An existing directory the unpacking changed: its mode and dates before.
  struct Directory {
    std::string dir;
    mode_t mode = 0;
    timespec times[2] = {};
  };
  std::vector<Move> moves;
  std::vector<Link> links;
  std::vector<Directory> directories;
};

// The journal read back from its bytes. Parsing stops at the first record
// that is not whole (a journal cut short by a kill keeps what came before).
Journal ParseJournal(std::string_view text);

// Writes the journal as kJournalName in `root`, record by record through a
// small buffer: a set of many members needs no copy of it in memory.
class JournalWriter {
 public:
  explicit JournalWriter(const ConfinedDir& root);
  // Whether the file could be made at all (not in an output directory
  // closed to writing).
  bool made() const { return fd_.valid(); }
  void Add(const Journal::Directory& directory);
  void Add(const Journal::Link& link);
  void Add(const Journal::Move& move);
  // Writes what is left; the file stays open in `out`, to be flushed with the
  // members.
  // False, with the file removed, when it cannot be written.
  bool Finish(common::UniqueFd& out);

 private:
  void Spill(bool all);

  const ConfinedDir* root_;
  common::UniqueFd fd_;
  std::string buffer_;
  bool failed_ = false;
};

// Resolves what an unpacking that did not end left in `root`: with
// kJournalName there, the old set is put back (the replaced files from
// their temporary names, the staged files and the links made removed, the
// directories' modes and dates restored), and staged files that it does
// not list yet (a run killed before its moves were planned) are removed
// from every directory below `root`; with kJournalDoneName, the
// replaced files are removed. The journal then goes. Silent: whatever
// cannot be resolved stays as it is.
void ResolveJournal(const ConfinedDir& root);

}  // namespace unzip

#endif  // UNZIP_UNPACK_JOURNAL_H_
