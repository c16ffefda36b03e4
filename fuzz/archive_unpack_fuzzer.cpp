// The whole unpacking of one archive into a fresh directory. After each run
// nothing beside the output directory has changed, no symbolic link in it
// points out of it, the output directory keeps its mode, the caller's own
// files in it are as they were and no temporary file is left; a run that
// failed left nothing but directories; only the program's own errors may
// come out.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/errors.h"
#include "support/tree_snapshot.h"
#include "unzip/archive_unpack.h"

namespace {

std::string root;  // this process's own directory, removed at exit

void RemoveRoot() {
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = "/tmp/tavrik-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  root = pattern;
  std::atexit(RemoveRoot);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  const std::string world = root + "/world";
  const std::string out = world + "/out";
  fs::create_directories(out);
  ::chmod(out.c_str(), 0755);
  {
    std::ofstream(world + "/outside.txt") << "outside\n";
    std::ofstream(out + "/tavrik.conf") << "recorded\n";
    std::ofstream archive(world + "/archive.zip", std::ios::binary);
    archive.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  using testing_support::SnapshotDetail;
  const testing_support::TreeSnapshot before =
      testing_support::SnapshotTree(root, SnapshotDetail::kEveryChange, {out});
  bool failed = false;
  try {
    unzip::UnpackArchive(world + "/archive.zip", out + "/",
                         {"tavrik-update", "tavrik.conf", "avvdat.ini"});
  } catch (const common::Exception&) {
    failed = true;
  }
  std::error_code walk;
  for (auto it = fs::recursive_directory_iterator(out, walk); !walk && it != fs::end(it);
       it.increment(walk)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(".tavrik-", 0) == 0) Fail("a temporary file was left: " + it->path().string());
    if (failed && it->path() != fs::path(out + "/tavrik.conf") &&
        (it->is_symlink(walk) || !it->is_directory(walk))) {
      Fail("a failed unpacking left " + it->path().string());
    }
  }
  struct stat st;
  if (::stat(out.c_str(), &st) != 0 || (st.st_mode & 07777) != 0755) {
    Fail("the output directory's mode changed");
  }
  if (::lstat((out + "/tavrik.conf").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size != 9 || ::lstat((out + "/avvdat.ini").c_str(), &st) == 0 ||
      ::lstat((out + "/tavrik-update").c_str(), &st) == 0) {
    Fail("an own file was written");
  }
  const std::string diff = testing_support::SnapshotDifferences(
      before, testing_support::SnapshotTree(root, SnapshotDetail::kEveryChange, {out}));
  if (!diff.empty()) Fail("changed outside the output directory:\n" + diff);
  const std::string link = testing_support::FindEscapingLink(out);
  if (!link.empty()) Fail("link pointing outside: " + link);
  // Members may have left read-only directories behind.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(world, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(world, ec);
  return 0;
}
