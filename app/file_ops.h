// File presence and silent removal, as the update procedure uses them.
// Neither throws.
#ifndef APP_FILE_OPS_H_
#define APP_FILE_OPS_H_

#include <string>

namespace app {

// True when `path` can be reached (symbolic links followed) and is not a
// directory. Pipes and devices count as present; "" does not.
bool FileIsPresent(const std::string& path);

// Removes the directory entry `path` names (a link itself, not its target);
// never a directory. Every failure is ignored and leaves everything as it was.
void RemoveFile(const std::string& path);

}  // namespace app

#endif  // APP_FILE_OPS_H_
