// TavrikUpdate, the program's application object: one pass checks the
// vendor's index for a new signature set, installs it beside the executable,
// then checks the options. Errors travel as exceptions to the shell's run
// loop; the check ends the process with status 1 when nothing is new.
#ifndef APP_TAVRIK_UPDATE_H_
#define APP_TAVRIK_UPDATE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/application_shell.h"
#include "app/site_settings.h"
#include "app/update_index.h"
#include "common/program_texts.h"

namespace app {

inline constexpr std::string_view kBanner =
    "tavrik-update, the signature set updater by the tavrik-update developers";
inline constexpr std::string_view kIndexName = common::kIndexFileName;
inline constexpr std::string_view kStateName = common::kStateFileName;
// The index is a few hundred bytes; a body beyond this is not one and the
// fetch does not complete.
inline constexpr std::size_t kMaxIndexSize = std::size_t{1} << 20;

// The temporary directory with a trailing separator: the first of TEMP, TMP,
// TMPDIR that is set and not empty, else "/tmp/"; "/" appended unless the
// value ends in "/" or a backslash. Whether it exists plays no part.
std::string TempDir();

class TavrikUpdate : public TCustomApplication {
 public:
  // As TCustomApplication; errors stop the run loop.
  TavrikUpdate(std::vector<std::string> arguments, std::string exe_path, Console& output);

  // The site's settings checked, then CheckForUpdate, InstallUpdate and
  // CheckOptions.
  void RunStep() override;
  // "Usage: " ExePath " -h".
  virtual void PrintUsage();

  // Fetches the index into ExeDir, compares its digest with the recorded
  // one; returns the index when they differ, else EndProcess(1).
  UpdateIndex CheckForUpdate();
  // Downloads the archive the index names into the working directory,
  // unpacks it into ExeDir and records the index in the state file. Throws
  // before touching anything when FileName holds a "/" or a control byte
  // (0x00 to 0x1F, 0x7F, NUL too) or names one of the program's own files
  // (its executable, the state file, the index, "." or ".."); a download
  // that does not complete is never replaced by an older file of the same
  // name. With the site's download check on, an archive whose MD5 is not
  // the index's is refused before the unpacking. The state is recorded only
  // once the unpacked files are on the disk.
  void InstallUpdate(const UpdateIndex& index);

 protected:
  // Reports the first refused argument, or prints the usage for -h/--help;
  // requests the stop either way.
  void CheckOptions();

 private:
  // The site's settings, read at the first call; throws as ReadSiteSettings.
  const SiteSettings& Settings();

  std::optional<SiteSettings> settings_;
};

}  // namespace app

#endif  // APP_TAVRIK_UPDATE_H_
