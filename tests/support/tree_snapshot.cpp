#include "support/tree_snapshot.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "support/files.h"

namespace testing_support {

namespace {

std::string Octal(unsigned mode) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04o", mode & 07777);
  return buffer;
}

}  // namespace

std::map<std::string, std::string> SnapshotTree(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const std::string path = it->path().string();
    const std::string rel = path.substr(root.size());
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir " + Octal(st.st_mode);
    } else if (S_ISREG(st.st_mode)) {
      // Size and a hash keep failure reports readable for large files.
      const std::string content = ReadFile(path);
      out[rel] = "file " + Octal(st.st_mode) + " " + std::to_string(content.size()) + " " +
                 std::to_string(std::hash<std::string>{}(content));
    } else {
      out[rel] = "other " + Octal(st.st_mode);
    }
  }
  return out;
}

}  // namespace testing_support
