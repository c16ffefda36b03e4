// Decodes members' data into their staged files on a few threads while the
// caller goes on through the archive. Everything that touches the output
// tree stays with the caller, in archive order: a job only writes through a
// descriptor that was opened, placed and named before it was added, so the
// order in which jobs run changes nothing that another member sees. What
// the pool keeps of failures is the earliest member's, so that the caller
// can report the failure the members written in turn would have met first.
// Memory is bounded by the threads: a few jobs queued per thread, and each
// thread's own decoder buffers.
//
// Thread safety: a pool has one owner thread, the one that constructed it;
// Add, Wait, failed, TakeFirstFailure and the destructor are called only
// there. The pool's threads run the jobs and touch only the queue, the
// counts and the failure below under mutex_; each job runs on one thread
// with that thread's Inflater and must touch nothing the owner uses
// meanwhile (a descriptor of its own, reads of the archive by offset).
#ifndef UNZIP_DECODE_POOL_H_
#define UNZIP_DECODE_POOL_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "unzip/inflate.h"

namespace unzip {

// One member's data to decode; may throw any of the unpacking's errors.
class DecodeJob {
 public:
  virtual ~DecodeJob() = default;
  virtual void Run(Inflater& inflater) = 0;
};

class DecodePool {
 public:
  // Called by the owner while it waits for the threads, at least every few
  // milliseconds: the place to act on a stop signal.
  using WhileWaiting = std::function<void()>;

  // Up to `threads` threads (fewer when the system gives fewer; none: each
  // job runs in the owner's thread as it is added, with `inflater`). The
  // threads block every signal, so that a signal reaches the owner's thread.
  // Small jobs are handed over up to `batch` at a time (at least 1), so that
  // a set of many small members does not cost a thread's wake-up each; each
  // job queued or running may hold a descriptor, so the caller sizes it by
  // its descriptor budget.
  DecodePool(std::size_t threads, Inflater& inflater, WhileWaiting while_waiting,
             std::size_t batch = 1);
  // Drops the jobs still queued (each destroyed unrun), waits for those that
  // are running and ends the threads.
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  // Runs `job`, the data of member number `member` (archive order), which
  // reads `size` bytes of the archive, on one of the threads; waits while
  // enough others are queued. Members must come in archive order.
  void Add(std::size_t member, std::unique_ptr<DecodeJob> job, std::uint64_t size);

  // Waits until every job added so far has run.
  void Wait();

  // Whether a job has failed (known so far).
  bool failed() const;

  // The failure of the earliest member whose job failed, with that member's
  // number, once Wait has returned; none when every job succeeded.
  std::optional<std::pair<std::size_t, std::exception_ptr>> TakeFirstFailure();

  // The number of threads running jobs (0: jobs run as they are added).
  std::size_t threads() const { return threads_.size(); }

 private:
  struct Task {
    std::size_t member;
    std::unique_ptr<DecodeJob> job;
  };
  // Jobs handed over together, run in turn by one thread.
  using Batch = std::vector<Task>;
  void Work();
  // Queues the jobs gathered so far.
  void HandOver();
  // Runs `task` on `inflater`; notes its failure.
  void RunTask(Task& task, Inflater& inflater);
  // Waits on `cv` until `done`, calling while_waiting_ now and then.
  void WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               const std::function<bool()>& done);

  Inflater& owner_inflater_;
  const WhileWaiting while_waiting_;
  const std::size_t batch_limit_;
  std::size_t capacity_ = 0;  // batches queued
  // The owner's alone: jobs not yet handed over, and the bytes they read.
  Batch gathered_;
  std::uint64_t gathered_bytes_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable queued_;  // work came, or the end
  std::condition_variable taken_;   // room in the queue, or a batch ended
  std::deque<Batch> queue_;
  std::size_t running_ = 0;  // batches taken from the queue and not yet ended
  bool ending_ = false;
  // The earliest member's failure so far.
  std::optional<std::pair<std::size_t, std::exception_ptr>> failure_;
  // Made by the constructor and joined by the destructor, both on the
  // owner's thread; the threads themselves never touch it.
  std::vector<std::thread> threads_;
};

}  // namespace unzip

#endif  // UNZIP_DECODE_POOL_H_
