// A description of everything below a directory (kinds, modes, sizes,
// contents, link targets), for tests that show what an operation changed.
#ifndef SUPPORT_TREE_SNAPSHOT_H_
#define SUPPORT_TREE_SNAPSHOT_H_

#include <map>
#include <string>

namespace testing_support {

// Relative path -> "dir 0755", "file 0644 <size> <hash>", "link <target>", ...
// Links are never followed. Throws std::runtime_error when `root` is unreadable.
std::map<std::string, std::string> SnapshotTree(const std::string& root);

}  // namespace testing_support

#endif  // SUPPORT_TREE_SNAPSHOT_H_
