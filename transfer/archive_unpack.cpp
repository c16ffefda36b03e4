/*
 * Unpacks nothing: an empty path raises EZipError and any other path EFOpenError, without the disk
 * being touched.
 */
#include "transfer/archive_unpack.h"

#include "common/errors.h"

namespace transfer {

void UnpackArchive(const std::string& archive_path, const std::string&) {
  if (archive_path.empty()) throw common::EZipError("No archive filename for examine operation.");
  throw common::EFOpenError(common::Format("Unable to open file \"%s\"", {archive_path}));
}

}  // namespace transfer
