// The flushes that make written files durable, in one file of their own so
// that the benchmark can link a build without them (bench/no_flush.cpp) to
// measure the floor. Each returns 0 or an error number and never throws.
#ifndef COMMON_DURABILITY_H_
#define COMMON_DURABILITY_H_

namespace common {

// Starts writing the file's dirty pages back to the disk without waiting
// (sync_file_range with SYNC_FILE_RANGE_WRITE). Its outcome does not
// matter: a later SyncFileData waits for the data either way.
void StartWriteBack(int fd);

// Whether the flushes below reach the disk; false only in the benchmark's
// floor build, whose flushes do nothing, so that callers skip the work
// done only for a flush (opening a file again, threads to wait on).
bool FlushesToDisk();

// Waits until the file's data, and what is needed to read it back, are on
// the disk (fdatasync). EINTR is retried.
int SyncFileData(int fd);

// Waits until the file, data and metadata, is on the disk (fsync); a
// directory's fsync makes its entries durable. EINTR is retried.
int SyncFile(int fd);

}  // namespace common

#endif  // COMMON_DURABILITY_H_
