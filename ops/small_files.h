// The few file operations the operations tools need: reading a small file
// without blocking on a named pipe or following a link, replacing a file
// atomically, and removing old downloaded archives. Failures come back as error numbers or
// texts; nothing throws.
#ifndef OPS_SMALL_FILES_H_
#define OPS_SMALL_FILES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ops {

// The state file may hold what a 1 MiB index gave it (app::kMaxIndexSize);
// the status file stays far below the default limit.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{1} << 20;

struct SmallFile {
  int error = 0;  // 0, or the error number of the failed step (EFBIG: above the limit)
  bool regular = false;
  std::int64_t mtime = 0;  // seconds since the epoch
  std::string content;     // the whole file, when `regular` and `error` is 0
};

// Opens `path` without waiting on a named pipe and without following a
// symbolic link in its last component, and reads it when it is a regular
// file of at most `limit` bytes. ENOENT and ENOTDIR mean there is none; a
// link, a directory, a named pipe or a device gives error 0 and `regular`
// false.
SmallFile ReadSmallFile(const std::string& path, std::size_t limit = 64 * 1024);

// Writes `content` to a new file beside `path` (mode 0644), flushes it to the
// disk and renames it over `path`, so a reader sees the old file or the new
// one, never a part. Returns "" or a message naming the step and the error.
std::string ReplaceFileAtomically(const std::string& path, const std::string& content);

struct PruneResult {
  std::vector<std::string> removed;  // names
  std::vector<std::string> errors;   // messages
};

// In the directory `dir` only (no subdirectories), removes the regular files
// last modified more than `max_age` seconds before `now`, keeping the newest
// regular file however old it is: the archive of the installed set stays.
// Removes nothing when `dir` holds a "tavrik.conf", since that makes it the
// signature directory and not one of downloaded archives.
PruneResult PruneOldArchives(const std::string& dir, std::int64_t max_age, std::int64_t now);

// The size of the installed signature set as it is on the disk: the sum of
// the sizes of the regular files in `data_dir` and every directory below
// it, without following a link, less the program's own files by the
// unpacking's rule (unzip::IsOwnFile): `own_names` directly in `data_dir`,
// the names of its temporary files anywhere. nullopt when a directory cannot
// be read whole, rather than a sum that leaves a part out.
std::optional<std::uint64_t> SignatureSetBytes(const std::string& data_dir,
                                               const std::vector<std::string>& own_names);

}  // namespace ops

#endif  // OPS_SMALL_FILES_H_
