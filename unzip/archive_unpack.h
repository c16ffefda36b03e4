// Extraction of every member of a ZIP archive (stored or deflated, ZIP64,
// files, directories, symbolic links) into a directory. The archive is only
// read. Throws EZipError, EFOpenError, EFCreateError, EReadError,
// EWriteError and Edecompressionerror with the program's fixed messages.
#ifndef TRANSFER_ARCHIVE_UNPACK_H_
#define TRANSFER_ARCHIVE_UNPACK_H_

#include <string>

namespace unzip {

// Extracts all members of `archive_path` below `output_dir` (empty: the
// working directory). Validates the whole directory structure before
// writing anything; on a failure at a member, earlier members stay written.
void UnpackArchive(const std::string& archive_path, const std::string& output_dir);

}  // namespace unzip

#endif  // TRANSFER_ARCHIVE_UNPACK_H_
