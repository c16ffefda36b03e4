// The decoding pool runs every job once, with or without threads and in
// batches or one by one; the failure it keeps is the earliest member's,
// whichever job failed first; its threads leave every signal to the
// owner's thread, which it calls back while it waits.
#include "unzip/decode_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using unzip::DecodeJob;
using unzip::DecodePool;

// Counts its runs; member `fails` throws; each run can wait for a future
// first (a member held back until a later one has failed).
class CountingJob : public DecodeJob {
 public:
  CountingJob(std::size_t member, std::vector<std::atomic<int>>& runs, bool fails,
              std::shared_future<void> wait_for = {})
      : member_(member), runs_(runs), fails_(fails), wait_for_(std::move(wait_for)) {}
  void Run(unzip::Inflater&) override {
    if (wait_for_.valid()) wait_for_.wait();
    ++runs_[member_];
    if (fails_) throw std::runtime_error("member " + std::to_string(member_));
  }

 private:
  std::size_t member_;
  std::vector<std::atomic<int>>& runs_;
  bool fails_;
  std::shared_future<void> wait_for_;
};

// Tells the promise once it has failed.
class FailingThenTelling : public DecodeJob {
 public:
  explicit FailingThenTelling(std::promise<void>& failed) : failed_(failed) {}
  void Run(unzip::Inflater&) override {
    failed_.set_value();
    throw std::runtime_error("the later member");
  }

 private:
  std::promise<void>& failed_;
};

std::string MessageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

TEST(DecodePool, RunsEveryJobOnceAndKeepsTheEarliestMembersFailure) {
  struct Case {
    std::size_t threads, batch;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{4, 1}, Case{4, 16}, Case{3, 5}}) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, batch " + std::to_string(c.batch));
    constexpr std::size_t kJobs = 300;
    std::vector<std::atomic<int>> runs(kJobs);
    unzip::Inflater inflater;
    DecodePool pool(c.threads, inflater, nullptr, c.batch);
    EXPECT_EQ(pool.threads(), c.threads);
    for (std::size_t i = 0; i < kJobs; ++i) {
      // Some large, handed over at once whatever the batch.
      pool.Add(i, std::make_unique<CountingJob>(i, runs, i == 150 || i == 40),
               i % 50 == 0 ? std::uint64_t{1} << 20 : 100);
    }
    pool.Wait();
    EXPECT_TRUE(pool.failed());
    for (std::size_t i = 0; i < kJobs; ++i) EXPECT_EQ(runs[i], 1) << i;
    const auto failure = pool.TakeFirstFailure();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->first, 40u);
    EXPECT_EQ(MessageOf(failure->second), "member 40");
  }
}

TEST(DecodePool, AnEarlierMemberThatFailsAfterALaterOneIsTheOneKept) {
  std::vector<std::atomic<int>> runs(2);
  std::promise<void> later_failed;
  unzip::Inflater inflater;
  DecodePool pool(2, inflater, nullptr, 1);
  pool.Add(0, std::make_unique<CountingJob>(0, runs, true, later_failed.get_future().share()), 1);
  pool.Add(1, std::make_unique<FailingThenTelling>(later_failed), 1);
  pool.Wait();
  const auto failure = pool.TakeFirstFailure();
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->first, 0u);
  EXPECT_EQ(MessageOf(failure->second), "member 0");
}

TEST(DecodePool, TheOwnerIsCalledBackWhileItWaitsAndTheThreadsBlockTheStopSignals) {
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::atomic<int> callbacks = 0;
  std::atomic<bool> blocked = false;
  class MaskJob : public DecodeJob {
   public:
    explicit MaskJob(std::atomic<bool>& blocked) : blocked_(blocked) {}
    void Run(unzip::Inflater&) override {
      sigset_t mask;
      pthread_sigmask(SIG_SETMASK, nullptr, &mask);
      blocked_ = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGHUP) == 1;
    }

   private:
    std::atomic<bool>& blocked_;
  };
  std::vector<std::atomic<int>> runs(1);
  unzip::Inflater inflater;
  {
    // The job waits until the owner has been called back: only a callback
    // made while the owner waits lets it end.
    DecodePool pool(1, inflater, [&] {
      if (++callbacks == 1) go.set_value();
    });
    pool.Add(0, std::make_unique<MaskJob>(blocked), 1);
    pool.Add(1, std::make_unique<CountingJob>(0, runs, false, started), 1);
    pool.Wait();
  }
  EXPECT_GE(callbacks, 1);
  EXPECT_TRUE(blocked);
  EXPECT_EQ(runs[0], 1);
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  EXPECT_EQ(sigismember(&mask, SIGTERM), 0) << "the owner's mask changed";
}

}  // namespace
