// File presence, silent removal and the flush of a file system, as the
// update procedure uses them. None of them throws.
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

// Writes everything the system holds for the file system that holds the
// directory `dir` ("" is the working directory) to its disk, and waits for
// that. Returns 0, or the error number of the open or the flush.
int FlushFileSystemOf(const std::string& dir);

}  // namespace app

#endif  // APP_FILE_OPS_H_
