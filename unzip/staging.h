// The private temporary files that members are decoded into before they are
// put in place, and the clean-up that keeps a stopped run from leaving one
// behind. A temporary file has no name while it is written where the file
// system allows (O_TMPFILE). Elsewhere, and once it is named to be moved
// into place, it is a ".tavrik-" file; while such a file exists, SIGTERM,
// SIGINT and SIGHUP (those the process has left at their default action)
// remove it and then end the process as they would have. The handlers are
// installed while a named temporary file exists and restored after.
#ifndef UNZIP_STAGING_H_
#define UNZIP_STAGING_H_

#include <sys/types.h>

#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/posix_file.h"
#include "unzip/confined_path.h"

namespace unzip {

// A private temporary file made in a directory.
struct TempFile {
  common::UniqueFd fd;     // invalid: none could be made
  std::string name;        // its name, or for an unnamed one the name it is linked under
  bool anonymous = false;  // unnamed (O_TMPFILE) until linked
  std::optional<mode_t> created_mode;  // the mode it is known to have been created with
};

class Staging {
 public:
  Staging();
  ~Staging();  // restores the signal handlers
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // A temporary file in `dir`, created with `mode` (none: 0666) less the
  // umask; invalid when none can be made. `dir_name`: the directory's name
  // below the output directory when known, for remembering which modes a
  // creation there gives unchanged.
  TempFile MakeTemp(const ConfinedDir& dir, std::optional<mode_t> mode,
                    const std::string* dir_name);

  // Links the unnamed `temp` at `name` when nothing is there: true when done
  // (the file then is in place), false otherwise.
  bool LinkInPlace(const ConfinedDir& dir, const TempFile& temp, std::string_view name);
  // Gives the unnamed `temp` a name of its own in `dir`; false when it
  // cannot.
  bool Name(const ConfinedDir& dir, TempFile& temp);
  // Moves the named `temp` over `name`; 0 or an error number.
  int MoveIntoPlace(const ConfinedDir& dir, const TempFile& temp, std::string_view name);
  // Removes the named `temp`, which was not moved into place.
  void Discard(const ConfinedDir& dir, const TempFile& temp);

 private:
  std::string NewName();

  std::mt19937_64 random_;
  // Whether an unnamed file can be linked through /proc/self/fd: unknown,
  // yes or no.
  int proc_links_ = -1;
  // Directories and modes for which a file created with that mode was seen
  // to have exactly it (no umask bits or default ACL took any away).
  std::set<std::pair<std::string, mode_t>> exact_creation_;
};

}  // namespace unzip

#endif  // UNZIP_STAGING_H_
