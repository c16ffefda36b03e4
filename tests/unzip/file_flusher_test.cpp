// The flusher runs every job it takes and closes every descriptor, with or
// without threads; one flusher serves phase after phase, each waited for;
// one failing flush fails the whole, an error the caller tolerates does
// not; its threads leave every signal to the caller's thread.
#include "unzip/file_flusher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/scratch_dir.h"

namespace {

using unzip::FileFlusher;

// Handed to the flusher as its test of an error number: true makes the error a failure of the
// whole, so zero must give false in both of these.
bool EveryErrorFails(int err) { return err != 0; }
bool InvalidIsTolerated(int err) { return err != 0 && err != EINVAL; }

// The iterator's own descriptor on the directory is counted too, but equally in every call, so
// only a comparison of two counts means anything.
std::size_t OpenDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// Opened without O_EXCL or O_TRUNC, so a test may use the same number again, as the phases below
// do; the four bytes then overwrite the old ones. A failure is only reported, since ASSERT macros
// cannot be used in a function that returns a value.
common::UniqueFd NewFile(const testing_support::ScratchDir& dir, int i) {
  common::UniqueFd fd(
      ::open((dir / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  EXPECT_TRUE(fd.valid()) << std::strerror(errno);
  EXPECT_EQ(::write(fd.get(), "data", 4), 4);
  return fd;
}

// A descriptor that fdatasync refuses with EINVAL.
common::UniqueFd PipeEnd() {
  int ends[2];
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[1]);
  return common::UniqueFd(ends[0]);
}

// The parameter is the number of threads; with 0 the jobs run in the caller's thread, inside Add.
class FileFlusherTest : public testing::TestWithParam<std::size_t> {};

TEST_P(FileFlusherTest, RunsEveryJobAndClosesEveryDescriptor) {
  testing_support::ScratchDir dir;
  const std::size_t before = OpenDescriptors();
  FileFlusher flusher(GetParam(), EveryErrorFails);
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(flusher.Add(NewFile(dir, i), i % 2 == 0 ? FileFlusher::Job::kStartWriteBack
                                                        : FileFlusher::Job::kSyncData));
  }
  // Several files to one thread at a time, as well.
  for (int i = 200; i < 400; i += 8) {
    std::vector<common::UniqueFd> batch;
    for (int j = i; j < i + 8; ++j) batch.push_back(NewFile(dir, j));
    ASSERT_TRUE(flusher.Add(std::move(batch), FileFlusher::Job::kSyncData));
  }
  EXPECT_TRUE(flusher.Finish());
  // Counted while the flusher still lives, so the closing must be done by the end of Finish and
  // cannot be left to the destructor.
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_P(FileFlusherTest, AFailingFileInABatchFailsItAndTheRestAreClosed) {
  testing_support::ScratchDir dir;
  const std::size_t before = OpenDescriptors();
  {
    FileFlusher flusher(GetParam(), EveryErrorFails);
    std::vector<common::UniqueFd> batch;
    batch.push_back(NewFile(dir, 0));
    // Placed between two good files, so that the descriptors both before and after the failing one
    // have to be closed.
    batch.push_back(PipeEnd());
    batch.push_back(NewFile(dir, 1));
    // The result is left unchecked because it depends on the parameter: without threads the
    // failure is known at once, with them perhaps only in Finish.
    flusher.Add(std::move(batch), FileFlusher::Job::kSyncData);
    EXPECT_FALSE(flusher.Finish());
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_P(FileFlusherTest, OneFailingFlushFailsTheWholeAndAToleratedErrorDoesNot) {
  testing_support::ScratchDir dir;
  const std::size_t before = OpenDescriptors();
  {
    FileFlusher flusher(GetParam(), InvalidIsTolerated);
    EXPECT_TRUE(flusher.Add(PipeEnd(), FileFlusher::Job::kSyncData));
    EXPECT_TRUE(flusher.Add(NewFile(dir, 0), FileFlusher::Job::kSyncData));
    EXPECT_TRUE(flusher.Finish());
  }
  {
    // Only the last job fails: on threads every one was taken and only the
    // end tells; in the caller's thread the last Add tells already.
    FileFlusher flusher(GetParam(), EveryErrorFails);
    for (int i = 0; i < 50; ++i) {
      EXPECT_TRUE(flusher.Add(NewFile(dir, i), FileFlusher::Job::kSyncData));
    }
    EXPECT_EQ(flusher.Add(PipeEnd(), FileFlusher::Job::kSyncData), GetParam() != 0);
    EXPECT_FALSE(flusher.Finish());
  }
  {
    FileFlusher flusher(GetParam(), EveryErrorFails);
    flusher.Add(PipeEnd(), FileFlusher::Job::kSyncData);
    // Whatever was still taken after the failure is closed, not flushed.
    for (int i = 0; i < 50; ++i) flusher.Add(NewFile(dir, i), FileFlusher::Job::kSyncData);
    EXPECT_FALSE(flusher.Finish());
    EXPECT_FALSE(flusher.Add(NewFile(dir, 99), FileFlusher::Job::kSyncData))
        << "a failed flusher takes no more jobs";
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_P(FileFlusherTest, WaitEndsAPhaseWithEveryJobRunAndTheSameThreadsTakeTheNext) {
  testing_support::ScratchDir dir;
  const std::size_t before = OpenDescriptors();
  FileFlusher flusher(GetParam(), EveryErrorFails);
  for (int phase = 0; phase < 3; ++phase) {
    // The same sixty names in each phase, so phases 1 and 2 open the files that phase 0 made.
    for (int i = 0; i < 60; ++i) {
      ASSERT_TRUE(flusher.Add(NewFile(dir, i), phase == 0 ? FileFlusher::Job::kStartWriteBack
                                                          : FileFlusher::Job::kSyncData));
    }
    EXPECT_TRUE(flusher.Wait());
    // Every descriptor closed: every job of the phase has run.
    EXPECT_EQ(OpenDescriptors(), before) << "phase " << phase;
  }
  flusher.Add(PipeEnd(), FileFlusher::Job::kSyncData);
  EXPECT_FALSE(flusher.Wait());
  EXPECT_FALSE(flusher.Add(NewFile(dir, 0), FileFlusher::Job::kSyncData))
      << "a failed phase fails every later one";
  EXPECT_FALSE(flusher.Finish());
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(FileFlusherRunHere, RunsTheJobAtOnceAndClosesItsDescriptor) {
  testing_support::ScratchDir dir;
  const std::size_t before = OpenDescriptors();
  EXPECT_TRUE(FileFlusher::RunHere(NewFile(dir, 0), FileFlusher::Job::kSyncData, EveryErrorFails));
  EXPECT_TRUE(FileFlusher::RunHere(PipeEnd(), FileFlusher::Job::kSyncData, InvalidIsTolerated));
  EXPECT_FALSE(FileFlusher::RunHere(PipeEnd(), FileFlusher::Job::kSync, EveryErrorFails));
  EXPECT_EQ(OpenDescriptors(), before);
}

// None, one, and several at once, so that each test covers both the caller's thread and real
// concurrency.
INSTANTIATE_TEST_SUITE_P(Threads, FileFlusherTest, testing::Values(0u, 1u, 8u));

// Each thread's mask, from the kernel's view of the process's tasks.
bool BlocksSigterm(const std::filesystem::path& task) {
  std::ifstream status(task / "status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) {
      // The prefix is 7 characters long; stoull skips the tab after it and reads the rest as
      // hexadecimal.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      // Signal n is bit n - 1 of the mask: SIGTERM is 15 on Linux, so bit 14, 0x4000.
      return (mask >> (SIGTERM - 1)) & 1u;
    }
  }
  ADD_FAILURE() << "no SigBlk in " << task;
  // False makes the caller's expectation fail as well, so a missing line cannot pass for a blocked
  // signal.
  return false;
}

std::set<std::string> Tasks() {
  std::set<std::string> tasks;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    tasks.insert(task.path().filename().string());
  }
  return tasks;
}

TEST(FileFlusherSignals, ItsThreadsBlockTheStopSignalsAndTheCallersMaskStays) {
  // A new thread inherits its creator's mask. Starting from an empty one makes sure that a blocked
  // SIGTERM in the flusher's threads comes from the flusher and not from whatever started the
  // test.
  sigset_t none, previous;
  sigemptyset(&none);
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &none, &previous), 0);
  // Taken before the flusher exists, so that the tasks missing from it are the flusher's threads.
  const std::set<std::string> before = Tasks();
  {
    FileFlusher flusher(4, EveryErrorFails);
    int added = 0;
    for (const std::string& task : Tasks()) {
      if (before.count(task) != 0) continue;
      ++added;
      EXPECT_TRUE(BlocksSigterm(std::filesystem::path("/proc/self/task") / task)) << task;
    }
    // Without this count the loop would also pass if it had found no new thread at all.
    EXPECT_EQ(added, 4);
    sigset_t now;
    // A null new set changes nothing and only reads the current mask.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &now), 0);
    EXPECT_EQ(sigismember(&now, SIGTERM), 0) << "the caller's mask changed";
    EXPECT_TRUE(flusher.Finish());
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace
