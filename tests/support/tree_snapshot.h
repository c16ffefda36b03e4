// Everything below a directory, described so that tests can compare two
// trees (the same content?) or one tree at two moments (anything changed?),
// and a check that no symbolic link inside a directory points out of it.
// Links are never followed. No test framework here, so the fuzz targets use
// it too. Throws std::runtime_error when the tree cannot be read.
#ifndef SUPPORT_TREE_SNAPSHOT_H_
#define SUPPORT_TREE_SNAPSHOT_H_

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// Path relative to the root ("." for the root itself) -> its description:
// "dir 0755", "file 0644 <size> <content hash>", "link <target>", "fifo 0644", ...
using TreeSnapshot = std::map<std::string, std::string>;

enum class SnapshotDetail {
  // Kind, permission bits, file sizes and contents, link targets of the
  // entries below the root: equal for two trees with the same content,
  // wherever and whenever they were made.
  kContent,
  // Also the root itself, and every entry's size, modification time and
  // inode number: any change to the tree shows.
  kEveryChange,
};

// The entries of `root`, except the subtrees at the paths in `excluded`
// (written as `root` + "/" + path below it).
TreeSnapshot SnapshotTree(const std::string& root, SnapshotDetail detail = SnapshotDetail::kContent,
                          const std::vector<std::string>& excluded = {});

// The entries that differ between two snapshots, one line each ("added p",
// "removed p", "changed p: before -> after"); empty when they are equal.
std::string SnapshotDifferences(const TreeSnapshot& before, const TreeSnapshot& after);

// The first symbolic link below `dir` whose target, resolved lexically from
// the link's directory, leaves `dir`; empty when there is none.
std::string FindEscapingLink(const std::string& dir);

}  // namespace testing_support

#endif  // SUPPORT_TREE_SNAPSHOT_H_
