#include "unzip/descriptor_limit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "support/files.h"
#include "support/scratch_dir.h"
#include "unzip/set_check.h"

namespace {

rlim_t SoftLimit() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  return limit.rlim_cur;
}

// Starts the test with a soft limit below the hard one, as most systems
// start a program, and puts the process's own back afterwards.
class RaisedDescriptorLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original_), 0);
    if (original_.rlim_max <= kLow) GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit low = original_;
    low.rlim_cur = kLow;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &original_); }

  static constexpr rlim_t kLow = 512;
  rlimit original_{};
};

TEST_F(RaisedDescriptorLimitTest, RaisesTheSoftLimitToTheHardOneWhileItLivesAndNestsUnchanged) {
  {
    const unzip::RaisedDescriptorLimit raised;
    EXPECT_EQ(SoftLimit(), original_.rlim_max);
    {
      const unzip::RaisedDescriptorLimit inner;
      EXPECT_EQ(SoftLimit(), original_.rlim_max);
    }
    EXPECT_EQ(SoftLimit(), original_.rlim_max);
    rlim_t in_spawn = 0;
    EXPECT_EQ(unzip::RaisedDescriptorLimit::SpawnWithLimitBefore([&] {
                in_spawn = SoftLimit();
                return 7;
              }),
              7);
    EXPECT_EQ(in_spawn, kLow);
    EXPECT_EQ(SoftLimit(), original_.rlim_max);
  }
  EXPECT_EQ(SoftLimit(), kLow);
  rlim_t without = 0;
  unzip::RaisedDescriptorLimit::SpawnWithLimitBefore([&] {
    without = SoftLimit();
    return 0;
  });
  EXPECT_EQ(without, kLow);
}

// The check of a new set runs while the unpacking holds the raised limit;
// the command gets the one the program was started with.
TEST_F(RaisedDescriptorLimitTest, TheCheckCommandGetsTheLimitTheProcessHad) {
  testing_support::ScratchDir scratch;
  const unzip::RaisedDescriptorLimit raised;
  unzip::SetCheck check;
  check.command = "ulimit -Sn > \"$1/limit\"";
  const unzip::CheckOutcome outcome =
      unzip::RunSetCheck(check, scratch.path(), [] { return false; });
  EXPECT_TRUE(outcome.passed) << outcome.status;
  EXPECT_EQ(testing_support::ReadFile(scratch.path() + "/limit"), std::to_string(kLow) + "\n");
  EXPECT_EQ(SoftLimit(), original_.rlim_max);
}

}  // namespace
