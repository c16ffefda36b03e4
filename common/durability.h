// The flushes that make written files durable. Every flush of the program
// goes through one FlushPolicy: the real one unless a measuring build
// installs another (the benchmark's no-flush floor, bench/no_flush.cpp),
// so that the same work can be timed without the disk's waits. Each call
// returns 0 or an error number and never throws.
#ifndef COMMON_DURABILITY_H_
#define COMMON_DURABILITY_H_

namespace common {

// What each flush below does. Every member is set; the calls must not
// throw and may run on any thread at once.
struct FlushPolicy {
  void (*start_write_back)(int fd);
  int (*sync_file_data)(int fd);
  int (*sync_file)(int fd);
  // Whether the calls reach the disk; callers skip the work done only for
  // a flush (opening a file again, threads to wait on) when they do not.
  bool to_disk;
};

// The flushes of the shipped program: sync_file_range, fdatasync, fsync.
extern const FlushPolicy kDiskFlushes;

// Makes `policy` (which must outlive every flush) the one the calls below
// go through. Only for builds that measure: call it before the program
// starts a thread or writes a file (a static initializer of the measuring
// build's own source does), never again after; the shipped program never
// calls it and so flushes with kDiskFlushes.
void UseFlushPolicy(const FlushPolicy& policy);

// Starts writing the file's dirty pages back to the disk without waiting
// (sync_file_range with SYNC_FILE_RANGE_WRITE). Its outcome does not
// matter: a later SyncFileData waits for the data either way.
void StartWriteBack(int fd);

// Whether the flushes below reach the disk (the policy's to_disk).
bool FlushesToDisk();

// Waits until the file's data, and what is needed to read it back, are on
// the disk (fdatasync). EINTR is retried.
int SyncFileData(int fd);

// Waits until the file, data and metadata, is on the disk (fsync); a
// directory's fsync makes its entries durable. EINTR is retried.
int SyncFile(int fd);

}  // namespace common

#endif  // COMMON_DURABILITY_H_
