#include "common/durability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common {

void StartWriteBack(int fd) {
  // A file system without it (EINVAL, ESPIPE) only loses the head start.
  static_cast<void>(::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE));
}

bool FlushesToDisk() { return true; }

int SyncFileData(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int SyncFile(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace common
