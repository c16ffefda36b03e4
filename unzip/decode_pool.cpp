#include "unzip/decode_pool.h"

#include <algorithm>
#include <chrono>

#include "unzip/quiet_threads.h"

namespace unzip {

namespace {

// Queued batches per thread: enough that no thread waits for the owner's
// next member, few enough that the descriptors and names held stay few.
constexpr std::size_t kQueuedPerThread = 2;
// A batch is handed over once its jobs read this much: a large member goes
// at once, on a thread of its own.
constexpr std::uint64_t kBatchBytes = 256 * 1024;
// How long the owner waits on the threads before it looks for a stop signal
// again.
constexpr std::chrono::milliseconds kWaitStep(20);

}  // namespace

DecodePool::DecodePool(std::size_t threads, Inflater& inflater, WhileWaiting while_waiting,
                       std::size_t batch)
    : owner_inflater_(inflater),
      while_waiting_(std::move(while_waiting)),
      batch_limit_(std::max<std::size_t>(batch, 1)) {
  StartQuietThreads(threads, threads_, [this] { Work(); });
  capacity_ = threads_.size() * kQueuedPerThread;
}

DecodePool::~DecodePool() {
  std::deque<Batch> dropped;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
    dropped.swap(queue_);
  }
  queued_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

void DecodePool::Add(std::size_t member, std::unique_ptr<DecodeJob> job, std::uint64_t size) {
  Task task{member, std::move(job)};
  if (threads_.empty()) {
    RunTask(task, owner_inflater_);
    return;
  }
  gathered_.push_back(std::move(task));
  gathered_bytes_ += size;
  if (gathered_.size() >= batch_limit_ || gathered_bytes_ >= kBatchBytes) HandOver();
}

void DecodePool::HandOver() {
  if (gathered_.empty()) return;
  Batch batch = std::move(gathered_);
  gathered_ = Batch();
  gathered_.reserve(batch_limit_);
  gathered_bytes_ = 0;
  std::unique_lock<std::mutex> lock(mutex_);
  WaitFor(lock, taken_, [this] { return queue_.size() < capacity_; });
  queue_.push_back(std::move(batch));
  queued_.notify_one();
}

void DecodePool::Wait() {
  if (threads_.empty()) return;
  HandOver();
  std::unique_lock<std::mutex> lock(mutex_);
  WaitFor(lock, taken_, [this] { return queue_.empty() && running_ == 0; });
}

bool DecodePool::failed() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return failure_.has_value();
}

std::optional<std::pair<std::size_t, std::exception_ptr>> DecodePool::TakeFirstFailure() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(failure_, std::nullopt);
}

void DecodePool::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         const std::function<bool()>& done) {
  while (!done()) {
    if (cv.wait_for(lock, kWaitStep, done)) break;
    // The owner's check may end the process (a stop signal): never under
    // the lock, which the threads need to go on.
    lock.unlock();
    if (while_waiting_) while_waiting_();
    lock.lock();
  }
}

void DecodePool::Work() {
  // Each thread's own decoder: its buffers are reused for every member it
  // decodes.
  Inflater inflater;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    queued_.wait(lock, [this] { return ending_ || !queue_.empty(); });
    if (ending_) break;
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    // Room in the queue: an owner waiting to hand over goes on.
    taken_.notify_all();
    lock.unlock();
    for (Task& task : batch) RunTask(task, inflater);
    batch.clear();
    lock.lock();
    --running_;
    taken_.notify_all();
  }
}

void DecodePool::RunTask(Task& task, Inflater& inflater) {
  std::exception_ptr error;
  try {
    task.job->Run(inflater);
  } catch (...) {
    error = std::current_exception();
  }
  // The job's descriptors close before anyone learns it ended.
  task.job.reset();
  if (!error) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if (!failure_ || task.member < failure_->first) failure_.emplace(task.member, error);
}

}  // namespace unzip
