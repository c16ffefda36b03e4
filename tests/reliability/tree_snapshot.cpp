/*
 * Records a directory tree as text and compares two such records, and separately looks for
 * symbolic links that lead out of a directory. SnapshotTree stores one Describe string per entry,
 * and SnapshotDifferences compares those strings, so a change counts only if Describe writes it.
 * Links found in the tree are examined as links, not followed: Describe uses lstat, and the
 * directory iterators do not enter linked directories.
 */
#include "reliability/tree_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace reliability {

namespace fs = std::filesystem;

namespace {

std::string Describe(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "gone";
  std::ostringstream out;
  out << "mode=" << std::oct << st.st_mode << std::dec << " size=" << st.st_size
      << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " ino=" << st.st_ino;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    out << " target=" << fs::read_symlink(path, ec).string();
  } else if (S_ISREG(st.st_mode)) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    // std::hash is only sure to agree within one run of the program, so snapshots from different
    // runs cannot be compared.
    out << " content=" << std::hash<std::string>{}(content.str());
  }
  return out.str();
}

}  // namespace

TreeSnapshot SnapshotTree(const std::string& root, const std::vector<std::string>& excluded) {
  TreeSnapshot snapshot;
  const fs::path root_path(root);
  std::vector<fs::path> excluded_paths;
  for (const std::string& path : excluded) {
    fs::path normal = fs::path(path).lexically_normal();
    if (!normal.has_filename()) normal = normal.parent_path();  // "dir/" names "dir"
    excluded_paths.push_back(normal);
  }
  // The root is described whatever is excluded, so creating or removing an excluded directory
  // directly below it still shows as a changed root through its mtime.
  snapshot["."] = Describe(root_path);
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    const fs::path path = it->path();
    // Compares spelling only, so an excluded path must begin with the root as the caller wrote it.
    if (std::find(excluded_paths.begin(), excluded_paths.end(), path.lexically_normal()) !=
        excluded_paths.end()) {
      it.disable_recursion_pending();
      continue;
    }
    snapshot[path.lexically_relative(root_path).string()] = Describe(path);
  }
  if (ec) snapshot["<error>"] = ec.message();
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
    if (ec) return it->path().string();
    const fs::path resolved =
        (target.is_absolute() ? target : it->path().parent_path() / target).lexically_normal();
    const fs::path inside = resolved.lexically_relative(base);
    // For the directory /t/d, a link /t/d/a/l to ../../x resolves to /t/x, which is ../x from the
    // base and is reported. Testing the first component rather than the leading characters keeps a
    // name such as ..x inside.
    if (inside.empty() || *inside.begin() == "..") return it->path().string();
  }
  return {};
}

}  // namespace reliability
