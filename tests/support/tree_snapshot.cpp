/*
 * Turns a directory tree into a map from path to one-line description, so that comparing trees
 * becomes comparing maps. SnapshotTree walks the tree and hands each entry it keeps to Describe,
 * which uses lstat and so reports a link itself, not what it points to. SnapshotDifferences then
 * works on two such maps without touching the disk. FindEscapingLink stands apart: it does its own
 * walk and judges link targets as text.
 */
#include "support/tree_snapshot.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include "support/files.h"

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Masks off the file type and keeps the set-uid, set-gid and sticky bits: 0100644 gives "0644",
// 0104755 gives "4755".
std::string Octal(unsigned mode) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04o", mode & 07777);
  return buffer;
}

std::string Describe(const fs::path& path, SnapshotDetail detail) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
  std::string out;
  if (S_ISLNK(st.st_mode)) {
    out = "link " + fs::read_symlink(path).string();
  } else if (S_ISDIR(st.st_mode)) {
    out = "dir " + Octal(st.st_mode);
  } else if (S_ISREG(st.st_mode)) {
    // Size and a hash keep failure reports readable for large files.
    const std::string content = ReadFile(path);
    out = "file " + Octal(st.st_mode) + " " + std::to_string(content.size()) + " " +
          std::to_string(std::hash<std::string>{}(content));
  } else {
    const char* kind = S_ISFIFO(st.st_mode)   ? "fifo"
                       : S_ISSOCK(st.st_mode) ? "socket"
                       : S_ISCHR(st.st_mode)  ? "char"
                       : S_ISBLK(st.st_mode)  ? "block"
                                              : "other";
    out = std::string(kind) + " " + Octal(st.st_mode);
  }
  if (detail == SnapshotDetail::kEveryChange) {
    // The nanoseconds are not zero-padded, so the text serves to tell two times apart, not to be
    // read as a decimal fraction.
    out += " size=" + std::to_string(st.st_size) + " mtime=" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec) + " ino=" + std::to_string(st.st_ino);
  }
  return out;
}

}  // namespace

TreeSnapshot SnapshotTree(const std::string& root, SnapshotDetail detail,
                          const std::vector<std::string>& excluded) {
  TreeSnapshot snapshot;
  const fs::path root_path(root);
  std::vector<fs::path> excluded_paths;
  for (const std::string& path : excluded) {
    fs::path normal = fs::path(path).lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();  // "dir/" names "dir"
    excluded_paths.push_back(normal);
  }
  if (detail == SnapshotDetail::kEveryChange) snapshot["."] = Describe(root_path, detail);
  for (auto it = fs::recursive_directory_iterator(root_path); it != fs::end(it); ++it) {
    const fs::path path = it->path();
    if (std::find(excluded_paths.begin(), excluded_paths.end(), path.lexically_normal()) !=
        excluded_paths.end()) {
      // Without this the walk would still enter an excluded directory and record its children,
      // whose own paths are not in the list.
      it.disable_recursion_pending();
      continue;
    }
    // The key holds no trace of the root: "t/sub/x" under "t" becomes "sub/x", so trees in
    // different places can be compared.
    snapshot[path.lexically_relative(root_path).string()] = Describe(path, detail);
  }
  return snapshot;
}

std::string SnapshotDifferences(const TreeSnapshot& before, const TreeSnapshot& after) {
  std::string diff;
  for (const auto& [path, description] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      diff += "removed " + path + "\n";
    } else if (it->second != description) {
      diff += "changed " + path + ": " + description + " -> " + it->second + "\n";
    }
  }
  for (const auto& [path, description] : after) {
    if (before.find(path) == before.end()) diff += "added " + path + "\n";
  }
  return diff;
}

std::string FindEscapingLink(const std::string& dir) {
  const fs::path base = fs::absolute(fs::path(dir)).lexically_normal();
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), ec);
    // A link that cannot be read is reported too, since its target is unknown.
    if (ec) return it->path().string();
    const fs::path resolved =
        (target.is_absolute() ? target : it->path().parent_path() / target).lexically_normal();
    const fs::path inside = resolved.lexically_relative(base);
    // Compares a whole path component, so a name such as "..x" is not mistaken for a way out. With
    // base "/b", link "/b/s/l" to "../x" resolves to "/b/x" and gives "x"; to "../../x" it
    // resolves to "/x" and gives "../x".
    if (inside.empty() || *inside.begin() == "..") return it->path().string();
  }
  return {};
}

}  // namespace testing_support
