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
// working directory). Validates the whole directory structure before
// writing anything; on a failure at a member, earlier members stay written.
// `own_files` are names directly below `output_dir` that belong to the
// caller: a member that is one of them, lies in one or leads to one through
// a link is refused with EZipError, and they are never written.
void UnpackArchive(const std::string& archive_path, const std::string& output_dir,
                   const std::vector<std::string>& own_files = {});

}  // namespace unzip

#endif  // UNZIP_ARCHIVE_UNPACK_H_
