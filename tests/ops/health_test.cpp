/*
 * Checks how the age of the installed set, the age of the last run and what the run reported
 * become one plugin state and one status line. Each test builds an InstalledSet and a LastRun
 * relative to a fixed current time, passes them to EvaluateHealth with thresholds, and compares
 * the state and the text before the performance data. The clock is a parameter, so the results do
 * not depend on when the tests run.
 */
#include "ops/health.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Ages are made by subtracting from this moment, which is 2026-12-25T18:20:02Z.
constexpr std::int64_t kNow = 1798222802;
constexpr std::int64_t kDay = 86400;

// An age reaches its state at the threshold itself, not a second later.
TEST(HealthVerdict, EachAgeTurnsExactlyAtItsThreshold) {
  // The order is warning and critical for the set, then warning and critical for the run: 2 and 7
  // days, then 1 and 3 days.
  const ops::Thresholds limits{2 * kDay, 7 * kDay, 1 * kDay, 3 * kDay};
  struct Case {
    std::int64_t set_age;
    std::int64_t run_age;
    ops::PluginState state;
    std::string text;  // the line up to its performance data
  };
  // One age varies while the other stays 0, so the state comes from a single threshold. One second
  // below 2 days is still OK and reads 1d 23h, because FormatAge drops the smaller units; at 2
  // days it turns to WARNING and the text names the limit reached.
  const Case cases[] = {
      {2 * kDay - 1, 0, ops::PluginState::kOk, "set 1d 23h old, last run 0s ago"},
      {2 * kDay, 0, ops::PluginState::kWarning, "set 2d old (warning at 2d), last run 0s ago"},
      {7 * kDay - 1, 0, ops::PluginState::kWarning,
       "set 6d 23h old (warning at 2d), last run 0s ago"},
      {7 * kDay, 0, ops::PluginState::kCritical, "set 7d old (critical at 7d), last run 0s ago"},
      {0, 1 * kDay - 1, ops::PluginState::kOk, "set 0s old, last run 23h 59m ago"},
      {0, 1 * kDay, ops::PluginState::kWarning, "set 0s old, last run 1d ago (warning at 1d)"},
      {0, 3 * kDay - 1, ops::PluginState::kWarning,
       "set 0s old, last run 2d 23h ago (warning at 1d)"},
      {0, 3 * kDay, ops::PluginState::kCritical, "set 0s old, last run 3d ago (critical at 3d)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ops::InstalledSet set;
    set.found = ops::Found::kPresent;
    set.version = "9001";
    set.installed = kNow - c.set_age;
    ops::LastRun run;
    run.found = ops::Found::kPresent;
    run.status.time = kNow - c.run_age;
    run.status.outcome = ops::Outcome::kNothingNew;
    const ops::HealthReport report = ops::EvaluateHealth(set, run, limits, kNow);
    EXPECT_EQ(report.state, c.state);
    // The performance data begins after " | ". Without that separator find gives npos, and substr
    // then returns the whole line.
    EXPECT_EQ(report.line.substr(0, report.line.find(" | ")),
              "TAVRIK_UPDATE " +
                  std::string(c.state == ops::PluginState::kOk        ? "OK"
                              : c.state == ops::PluginState::kWarning ? "WARNING"
                                                                      : "CRITICAL") +
                  " - version 9001, " + c.text + ": nothing new");
  }
}

// What the state file and the status file hold beside the ages.
TEST(HealthVerdict, AVersionlessStateAWarningOfTheRunAndALongVersion) {
  struct Case {
    const char* name;
    std::string version;
    std::string warning;
    ops::PluginState state;
    std::string text;  // the line up to its performance data
  };
  // The limit falls just before the bar, so the expected line holds the digits alone and nothing
  // of the tail.
  const std::string long_version = std::string(ops::kMaxVersionBytes, '7') + "|tail";
  // The ages are harmless in these rows, so a WARNING comes from the missing version or the run's
  // own warning. The tab in that warning must appear as \x09 in the line.
  const Case cases[] = {
      {"no version", "", "", ops::PluginState::kWarning,
       "TAVRIK_UPDATE WARNING - state file without a version, set 1h old, last run 1h ago: "
       "nothing new"},
      {"a warning of the run", "9001", "cannot write the metrics: Permission\tdenied",
       ops::PluginState::kWarning,
       "TAVRIK_UPDATE WARNING - version 9001, set 1h old, last run 1h ago: nothing new, cannot "
       "write the metrics: Permission\\x09denied"},
      {"a long version", long_version, "", ops::PluginState::kOk,
       "TAVRIK_UPDATE OK - version " + std::string(ops::kMaxVersionBytes, '7') +
           ", set 1h old, last run 1h ago: nothing new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ops::InstalledSet set;
    set.found = ops::Found::kPresent;
    set.version = c.version;
    set.installed = kNow - 3600;
    ops::LastRun run;
    run.found = ops::Found::kPresent;
    run.status.time = kNow - 3600;
    run.status.outcome = ops::Outcome::kNothingNew;
    run.status.warning = c.warning;
    // Default thresholds must leave an age of one hour OK, otherwise the long version row would
    // not be OK.
    const ops::HealthReport report = ops::EvaluateHealth(set, run, ops::Thresholds{}, kNow);
    EXPECT_EQ(report.state, c.state);
    EXPECT_EQ(report.line.substr(0, report.line.find(" | ")), c.text);
  }
}

}  // namespace
