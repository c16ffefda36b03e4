// Extraction of every member of a ZIP archive (stored or deflated, ZIP64,
// files, directories, symbolic links) into a directory. The archive is only
// read. Throws EZipError, EFOpenError, EFCreateError, EReadError,
// EWriteError and Edecompressionerror with the program's fixed messages.
#ifndef UNZIP_ARCHIVE_UNPACK_H_
#define UNZIP_ARCHIVE_UNPACK_H_

#include <string>
#include <vector>

namespace unzip {

// Extracts all members of `archive_path` below `output_dir` (empty: the
// working directory), as one change: validates the whole directory
// structure before writing anything, stages every member, and only once all
// are verified flushes them to the disk, puts them in place and flushes the
// directories that changed. Any failure, a failing flush included, leaves
// every existing file and link as it was (with its mode and dates) and the
// directories' modes and dates too; directories made are removed when
// empty. The disk
// must hold the old files and the new ones together until the end.
// `own_files` are names directly below `output_dir` that belong to the
// caller: a member that is one of them, lies in one or leads to one through
// a link is refused with EZipError, and they are never written; so is a
// member with a component named like the unpacking's temporary files
// (common/temporary_name.h).
// A journal that an unpacking killed during its moves left in `output_dir`
// is resolved first (as ResolveInterruptedUnpacking does).
void UnpackArchive(const std::string& archive_path, const std::string& output_dir,
                   const std::vector<std::string>& own_files = {});

// Puts back the old set that an unpacking into `output_dir` killed during
// its moves (SIGKILL, a power cut) left half replaced, or finishes one
// killed once its new set was whole, from the journal it left there. For a
// caller that works in `output_dir` before anything else, whether or not it
// then unpacks. Silent; does nothing when no journal is there.
void ResolveInterruptedUnpacking(const std::string& output_dir);

}  // namespace unzip

#endif  // UNZIP_ARCHIVE_UNPACK_H_
