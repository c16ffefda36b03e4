// Hands the waits of the unpacking's flushes to a few threads: starting a
// file's write-back, and later waiting for its data (fdatasync), each on a
// descriptor of its own that the thread then closes. The caller goes on
// decoding while the disk's queue takes the writes, and the file system
// joins the journal commits and cache flushes of waits made side by side
// instead of paying them one file after another. Holds a few descriptors
// at a time whatever the number of files. Never throws once constructed.
#ifndef UNZIP_FILE_FLUSHER_H_
#define UNZIP_FILE_FLUSHER_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/posix_file.h"

namespace unzip {

class FileFlusher {
 public:
  enum class Job {
    kStartWriteBack,  // common::StartWriteBack, then close; a failing close fails
    kSyncData,        // common::SyncFileData, then close
    kSync,            // common::SyncFile (a directory's entries), then close
  };
  // Whether a flush's error number counts as a failure.
  using FailurePredicate = bool (*)(int err);

  // Up to `threads` threads (fewer when the system gives fewer; none: each
  // job runs in the caller's thread as it is added). The threads block
  // every signal, so that a signal reaches the caller's thread.
  FileFlusher(std::size_t threads, FailurePredicate failed);
  // Finish().
  ~FileFlusher();
  FileFlusher(const FileFlusher&) = delete;
  FileFlusher& operator=(const FileFlusher&) = delete;

  // Runs `job` on `fd`, which it takes (waits while enough others are
  // queued). False once a job has failed: nothing more is taken.
  bool Add(common::UniqueFd fd, Job job);

  // Waits until every job added has run and the threads have ended; the
  // flusher takes no more jobs. True when every job succeeded.
  bool Finish();

 private:
  using Task = std::pair<common::UniqueFd, Job>;
  void Work();
  // Runs `task`, closing its descriptor; whether it failed.
  bool Failed(Task task) const;

  FailurePredicate failed_;
  std::mutex mutex_;
  std::condition_variable queued_;  // work came, a failure, or the end
  std::condition_variable taken_;   // room in the queue, or a failure
  std::deque<Task> queue_;
  std::size_t capacity_ = 0;
  bool ending_ = false;
  bool failure_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace unzip

#endif  // UNZIP_FILE_FLUSHER_H_
