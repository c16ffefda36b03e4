// The state file: two LF-ended lines, the digest and the signature version
// recorded at the last installation. Reading throws EInOutError; writing
// rewrites the file in place and throws EInOutError ("File not open" when it
// could not be opened, "Disk Full" when a write fails).
#ifndef APP_INSTALLED_STATE_H_
#define APP_INSTALLED_STATE_H_

#include <string>
#include <string_view>

namespace app {

struct UpdateIndex;

// Field names as in UpdateIndex, whose values the file records.
struct InstalledState {
  std::string MD5 = "0";  // "0" stands for "never installed"
  std::string DATVersion;
};

// The first two lines of the file at `path` (ending at LF, CR LF or a lone
// CR; nothing trimmed); a missing line is "". Defaults when
// FileIsPresent(path) is false. An existing file that cannot be opened throws
// EInOutError "File not open"; a failed read, EInOutError with the errno
// table's message.
InstalledState ReadInstalledState(const std::string& path);

// The two lines of a state file's whole content, by the same rules.
InstalledState ParseInstalledState(std::string_view bytes);

// Rewrites `path` (created 0666 less the umask, or truncated; a symbolic link
// is followed) with index.MD5 LF index.DATVersion LF. When it cannot be
// opened it is left as it was and EInOutError "File not open" is thrown; a
// failed or short write throws EInOutError "Disk Full".
void WriteInstalledState(const std::string& path, const UpdateIndex& index);

}  // namespace app

#endif  // APP_INSTALLED_STATE_H_
