#include "support/scratch_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testing_support {

ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tavrik-test-XXXXXX";
  // mkdtemp replaces the X's in place, so `pattern` then holds the real name.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  // Tests leave read-only files and directories behind; make them removable.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    // Changing permissions follows links, so a link is skipped lest its target outside the
    // directory be altered.
    if (!it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

WorkingDirectory::WorkingDirectory(const std::string& dir)
    : saved_(std::filesystem::current_path().string()) {
  if (::chdir(dir.c_str()) != 0) throw std::runtime_error("cannot enter " + dir);
}

WorkingDirectory::~WorkingDirectory() {
  if (::chdir(saved_.c_str()) != 0) {
    std::fprintf(stderr, "cannot go back to %s\n", saved_.c_str());
    std::abort();
  }
}

}  // namespace testing_support
