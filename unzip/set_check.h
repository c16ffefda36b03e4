// The administrator's check of a new set before it goes live: a command
// (a scanner's own test mode, say) run on a directory that holds the set as
// it will be after the switch, while the old set is still whole and in
// place. It is off unless TAVRIK_UPDATE_CHECK names a command.
//
// - The directory is a private one below the output directory, named like
//   the unpacking's temporary files (so no member can reach it and the sweep
//   of leftovers in the output directory removes it), holding hard links to
//   the staged files and to the old files that stay (a copy where the file
//   system refuses a link), the directories as directories (with their
//   modes) and the links as links; the caller's own files, the program's
//   temporary files, the journal and anything but files, directories and
//   links are left out. It is removed once the command has ended.
// - The command runs through /bin/sh -c as the program's user, with the
//   directory's path as its first argument ("$1") and nothing of the archive
//   on its command line, its standard input /dev/null and its standard
//   output and error on the program's standard error, in a process group of
//   its own that is killed when its time limit passes or a stop signal
//   comes.
#ifndef UNZIP_SET_CHECK_H_
#define UNZIP_SET_CHECK_H_

#include <sys/stat.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "unzip/confined_path.h"

namespace unzip {

inline constexpr int kDefaultCheckSeconds = 300;
inline constexpr int kMaxCheckSeconds = 86400;

struct SetCheck {
  std::string command;
  int time_limit_seconds = kDefaultCheckSeconds;
};

// TAVRIK_UPDATE_CHECK (none when unset or empty) and its time limit,
// TAVRIK_UPDATE_CHECK_TIMEOUT (whole seconds from 1 to kMaxCheckSeconds;
// kDefaultCheckSeconds when unset or anything else). The one place they are
// read.
std::optional<SetCheck> SetCheckFromEnvironment();

// EZipError "The check of the new set failed: %s", the placeholder holding
// what became of the command ("exit status 3", "killed by signal 9", "no
// answer within 300 seconds", ...).
common::EZipError SetCheckFailed(std::string_view outcome);

// The staged files of each directory, by its device and inode: each target's
// name and the temporary name its new file has for now.
using StagedByDirectory =
    std::map<std::pair<dev_t, ino_t>, std::vector<std::pair<std::string, std::string>>>;

// Fills `view` (empty) with the set `dir` will hold after the switch: the
// files `staged` names in place of what is at their names, and everything
// else that is there. `in_output_dir`: `dir` is the output directory, where
// `own_files` are the caller's. False, with the view part-way, when an
// entry cannot be read or made.
bool FillSetView(const ConfinedDir& dir, const ConfinedDir& view, const StagedByDirectory& staged,
                 const std::vector<std::string>& own_files, bool in_output_dir);

// Removes the directory `name` of `dir` with everything below it, never
// following a link. -1 when something stays.
int RemoveTree(const ConfinedDir& dir, std::string_view name);

struct CheckOutcome {
  bool passed = false;
  bool stopped = false;  // a stop signal came: the command was killed
  std::string status;    // what became of it, for the report
};

// Runs `check` on the directory at `path` and waits for it, its time limit
// at most, or until `stop_pending` says a stop signal came (the stop signals
// stay blocked but while it is waited for, so none is missed).
CheckOutcome RunSetCheck(const SetCheck& check, const std::string& path,
                         const std::function<bool()>& stop_pending);

}  // namespace unzip

#endif  // UNZIP_SET_CHECK_H_
