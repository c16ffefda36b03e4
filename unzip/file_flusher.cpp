#include "unzip/file_flusher.h"

#include "common/durability.h"
#include "unzip/quiet_threads.h"

namespace unzip {

namespace {

// Queued descriptors per thread: enough that no thread waits for the
// caller's next file, few enough to stay far below any descriptor limit.
constexpr std::size_t kQueuedPerThread = 2;

}  // namespace

FileFlusher::FileFlusher(std::size_t threads, FailurePredicate failed)
    : failed_(failed), capacity_(threads * kQueuedPerThread) {
  StartQuietThreads(threads, threads_, [this] { Work(); });
}

FileFlusher::~FileFlusher() { Finish(); }

namespace {

std::vector<common::UniqueFd> One(common::UniqueFd fd) {
  std::vector<common::UniqueFd> fds;
  fds.push_back(std::move(fd));
  return fds;
}

}  // namespace

bool FileFlusher::Add(common::UniqueFd fd, Job job) { return Add(One(std::move(fd)), job); }

bool FileFlusher::Add(std::vector<common::UniqueFd> fds, Job job) {
  if (threads_.empty()) {
    if (!failure_ && !ending_ && Failed(Task(std::move(fds), job), failed_)) failure_ = true;
    return !failure_ && !ending_;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  taken_.wait(lock, [this] { return failure_ || queue_.size() < capacity_; });
  if (failure_) return false;
  queue_.emplace_back(std::move(fds), job);
  queued_.notify_one();
  return true;
}

bool FileFlusher::RunHere(common::UniqueFd fd, Job job, FailurePredicate failed) {
  return !Failed(Task(One(std::move(fd)), job), failed);
}

bool FileFlusher::Wait() {
  if (threads_.empty()) return !failure_;
  std::unique_lock<std::mutex> lock(mutex_);
  // After a failure the threads drop what is queued and stop; only the
  // jobs already running are waited for.
  idle_.wait(lock, [this] { return running_ == 0 && (failure_ || queue_.empty()); });
  return !failure_;
}

bool FileFlusher::Finish() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  return !failure_;
}

void FileFlusher::Work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return ending_ || failure_ || !queue_.empty(); });
    if (failure_ || queue_.empty()) break;
    Task task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    taken_.notify_one();
    lock.unlock();
    const bool failed = Failed(std::move(task), failed_);
    lock.lock();
    --running_;
    if (failed) {
      failure_ = true;
      queued_.notify_all();
      taken_.notify_all();
    }
    idle_.notify_all();
  }
  // What is still queued after a failure is closed as it is.
  queue_.clear();
  idle_.notify_all();
}

bool FileFlusher::Failed(Task task, FailurePredicate failed) {
  bool failure = false;
  for (common::UniqueFd& fd : task.first) {
    if (task.second == Job::kStartWriteBack) {
      common::StartWriteBack(fd.get());
      // Close reports write errors that the file system delayed.
      failure = fd.Close() != 0 || failure;
      continue;
    }
    // Once one failed, the rest are only closed.
    if (failure) {
      fd.reset();
      continue;
    }
    if (task.second == Job::kSync) {
      failure = failed(common::SyncFile(fd.get()));
      fd.reset();
      continue;
    }
    // A file system that writes at the close (a network or user-space one)
    // can report there that the data did not reach its store.
    const int err = common::SyncFileData(fd.get());
    const int closed = fd.Close();
    failure = failed(err) || (closed != 0 && failed(closed));
  }
  return failure;
}

}  // namespace unzip
