// What an extraction may not do, made checkable: a snapshot of everything
// in a directory tree except some subtrees (kind, mode, size, mtime, content,
// link target), and a check that no symbolic link inside a directory points
// out of it. Plain C++ without test framework, so the fuzz targets use it too.
#ifndef RELIABILITY_TREE_SNAPSHOT_H_
#define RELIABILITY_TREE_SNAPSHOT_H_

#include <map>
#include <string>
#include <vector>

namespace reliability {

// Path relative to the root ("." for the root itself) -> a description that
// changes whenever the entry changes.
using TreeSnapshot = std::map<std::string, std::string>;

// Everything below `root`, and `root` itself, except the subtrees at
// `excluded` (paths below root).
TreeSnapshot SnapshotTree(const std::string& root, const std::vector<std::string>& excluded);

// The entries that differ between two snapshots, one per line; empty when
// they are equal.
std::string SnapshotDifferences(const TreeSnapshot& before, const TreeSnapshot& after);

// The first symbolic link below `dir` whose target, resolved lexically from
// the link's directory, leaves `dir`; empty when there is none.
std::string FindEscapingLink(const std::string& dir);

}  // namespace reliability

#endif  // RELIABILITY_TREE_SNAPSHOT_H_
