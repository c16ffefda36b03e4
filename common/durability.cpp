#include "common/durability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace common {

namespace {

void StartWriteBackOnDisk(int fd) {
  // A file system without it (EINVAL, ESPIPE) only loses the head start.
  static_cast<void>(::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE));
}

int SyncFileDataOnDisk(int fd) {
  while (::fdatasync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int SyncFileOnDisk(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Constant-initialized, so that a measuring build's static initializer may
// replace it whatever the order in which the files' initializers run.
constinit const FlushPolicy* current = &kDiskFlushes;

}  // namespace

constinit const FlushPolicy kDiskFlushes = {
    StartWriteBackOnDisk,
    SyncFileDataOnDisk,
    SyncFileOnDisk,
    true,
};

void UseFlushPolicy(const FlushPolicy& policy) { current = &policy; }

void StartWriteBack(int fd) { current->start_write_back(fd); }

bool FlushesToDisk() { return current->to_disk; }

int SyncFileData(int fd) { return current->sync_file_data(fd); }

int SyncFile(int fd) { return current->sync_file(fd); }

}  // namespace common
