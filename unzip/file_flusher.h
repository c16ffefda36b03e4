// Hands the waits of the unpacking's flushes to a few threads: starting a
// file's write-back, and later waiting for its data (fdatasync) or a
// directory's entries (fsync), each on a descriptor of its own that the
// thread then closes. The caller goes on decoding while the disk's queue
// takes the writes, and the file system joins the journal commits and
// cache flushes of waits made side by side instead of paying them one file
// after another. One flusher serves every phase of one unpacking (Wait
// between them), so its threads are started once. Holds a few descriptors
// at a time whatever the number of files. Never throws once constructed.
//
// Thread safety: a flusher has one owner thread, the one that constructed
// it; Add, Wait, Finish and the destructor are called only there, never
// from one of the flusher's own threads (a job never calls back). The
// flusher's threads run the jobs and touch only the queue and the flags
// below under mutex_. RunHere touches no state and may run on any thread.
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
  // job runs in the caller's thread as it is added); two jobs queued per
  // thread at most, each with its descriptors. The threads block
  // every signal, so that a signal reaches the caller's thread.
  FileFlusher(std::size_t threads, FailurePredicate failed);
  // Finish().
  ~FileFlusher();
  FileFlusher(const FileFlusher&) = delete;
  FileFlusher& operator=(const FileFlusher&) = delete;

  // Runs `job` on `fd`, which it takes, on one of the threads (waits while
  // enough others are queued). False once a job has failed: nothing more
  // is taken.
  bool Add(common::UniqueFd fd, Job job);
  // Runs `job` on each of `fds`, which it takes, in turn on one thread: one
  // hand-over for many small files. As Add otherwise.
  bool Add(std::vector<common::UniqueFd> fds, Job job);

  // Runs `job` on `fd`, which it takes, in the caller's thread at once, as
  // Add does without threads, for a few flushes not worth a thread's
  // hand-over; whether it succeeded under `failed`.
  static bool RunHere(common::UniqueFd fd, Job job, FailurePredicate failed);

  // Waits until every job added so far has run; the threads stay for more.
  // True when every job added since the flusher was made succeeded.
  bool Wait();

  // Waits until every job added has run and the threads have ended; the
  // flusher takes no more jobs. True when every job succeeded.
  bool Finish();

 private:
  using Task = std::pair<std::vector<common::UniqueFd>, Job>;
  void Work();
  // Runs `task`, closing its descriptors; whether it failed.
  static bool Failed(Task task, FailurePredicate failed);

  const FailurePredicate failed_;
  const std::size_t capacity_;
  // Guards queue_, running_, ending_ and failure_ while threads_ is not
  // empty; without threads the owner alone uses them.
  std::mutex mutex_;
  std::condition_variable queued_;  // work came, a failure, or the end
  std::condition_variable taken_;   // room in the queue, or a failure
  std::condition_variable idle_;    // a job ended, or a thread stopped
  std::deque<Task> queue_;
  std::size_t running_ = 0;  // jobs taken from the queue and not yet ended
  bool ending_ = false;
  bool failure_ = false;
  // Made by the constructor and cleared by Finish, both on the owner's
  // thread; the threads themselves never touch it.
  std::vector<std::thread> threads_;
};

}  // namespace unzip

#endif  // UNZIP_FILE_FLUSHER_H_
