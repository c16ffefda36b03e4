/*
 * Checks the text form of a run's record in both directions, then the two values a run takes from
 * the record before it. Exact strings fix what the formatter writes and what the parser refuses,
 * while round trips show that the two agree on escapes, omitted lines and limits. The derived
 * values, the last success and the run counts, are checked from plain structs without going
 * through text. No test shares state with another, and the tables name their case in a trace so
 * that a failure in a loop can be placed.
 */
#include "ops/run_status.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(RunStatus, FormatsOneKeyPerLine) {
  ops::RunStatus status;
  status.time = 1798222802;
  status.outcome = ops::Outcome::kFailed;
  status.version = "9001";
  status.detail = "error report";
  // The value holds a newline and a single backslash, the two characters that would break or blur
  // a one-line value. They must come out as \n and as a doubled backslash, so that the report
  // still takes one line.
  status.report = "Exception at 0000555500001111: EZipError:\nCorrupt ZIP file a\\b.zip.";
  EXPECT_EQ(ops::FormatRunStatus(status),
            "time=2026-12-25T18:20:02Z\n"
            "outcome=failed\n"
            "version=9001\n"
            "detail=error report\n"
            "report=Exception at 0000555500001111: EZipError:\\nCorrupt ZIP file a\\\\b.zip.\n");
  status.outcome = ops::Outcome::kInstalled;
  // The same struct is formatted again, so each optional field has to be emptied first. An unset
  // version and empty strings give no line at all, while time and outcome are written even then.
  status.version.reset();
  status.detail.clear();
  status.report.clear();
  EXPECT_EQ(ops::FormatRunStatus(status), "time=2026-12-25T18:20:02Z\noutcome=installed\n");
}

TEST(RunStatus, AnyBytesRoundTrip) {
  ops::RunStatus status;
  status.time = 1798222802;
  status.outcome = ops::Outcome::kNothingNew;
  // The s suffix keeps the NUL byte and what follows it; a plain literal would end after "v". The
  // backslash before x41 is text and must come back as four characters, not as "A". The closing
  // "=" shows that a line is split at its first "=" only.
  status.version = "v\0e\r\n\x7F\\x41 \xC3\xA9="s;
  // Two newlines, then a backslash and the letter n. Escaped, the two kinds differ only by a
  // doubled backslash, so the parser has to read the escapes from left to right in one pass.
  status.report = "\n\n\\n"s;
  const ops::ParsedRunStatus parsed = ops::ParseRunStatus(ops::FormatRunStatus(status));
  ASSERT_TRUE(parsed.status) << parsed.error;
  EXPECT_EQ(parsed.status->time, status.time);
  EXPECT_EQ(parsed.status->outcome, status.outcome);
  EXPECT_EQ(parsed.status->version, status.version);
  EXPECT_EQ(parsed.status->report, status.report);
}

TEST(RunStatus, TheFirstOfARepeatedKeyCountsEvenWhenEmpty) {
  // The repeated time is malformed, yet the record parses: a later value of a known key is not
  // even validated.
  const ops::ParsedRunStatus parsed = ops::ParseRunStatus(
      "time=2026-12-25T18:20:02Z\noutcome=failed\nversion=1\ndetail=\nreport=first\n"
      "time=bad\noutcome=installed\nversion=2\ndetail=second\nreport=second\n");
  ASSERT_TRUE(parsed.status) << parsed.error;
  EXPECT_EQ(parsed.status->time, 1798222802);
  EXPECT_EQ(parsed.status->outcome, ops::Outcome::kFailed);
  EXPECT_EQ(parsed.status->version, "1");
  // A parser that took an empty string to mean "not seen yet" would return "second" here.
  EXPECT_EQ(parsed.status->detail, "");
  EXPECT_EQ(parsed.status->report, "first");
}

TEST(RunStatus, ParsingNeedsTimeAndOutcomeAndIgnoresUnknownKeys) {
  struct Case {
    const char* text;
    const char* error;  // "" when it parses
  };
  // Order does not matter and the final newline may be missing, as the second case shows. An
  // escape \x4 is one hex digit short. The large count is 2^64, one more than 64 bits hold, and
  // must be refused rather than wrapped. An unknown key such as runs-later is skipped before its
  // value is read as a number.
  for (const Case& c : {
           Case{"time=2026-12-25T18:20:02Z\noutcome=installed\nfuture=1\n", ""},
           Case{"outcome=installed\ntime=2026-12-25T18:20:02Z", ""},
           Case{"", "no time"},
           Case{"time=2026-12-25T18:20:02Z\n", "no outcome"},
           Case{"time=yesterday\noutcome=installed\n", "a bad time"},
           Case{"time=2026-12-25T18:20:02Z\noutcome=fine\n", "an unknown outcome"},
           Case{"time=2026-12-25T18:20:02Z\noutcome=failed\ngarbage\n", "a line without \"=\""},
           Case{"time=2026-12-25T18:20:02Z\noutcome=failed\nreport=\\q\n",
                "a bad escape in \"report\""},
           Case{"time=2026-12-25T18:20:02Z\noutcome=failed\nreport=\\x4\n",
                "a bad escape in \"report\""},
           Case{"time=2026-12-25T18:20:02Z\noutcome=failed\nlast-success=yesterday\n",
                "a bad last-success time"},
           Case{"time=2026-12-25T18:20:02Z\noutcome=failed\nruns-failed=-1\n", "a bad run count"},
           Case{"time=2026-12-25T18:20:02Z\noutcome=failed\nruns-installed=\n", "a bad run count"},
           Case{"time=2026-12-25T18:20:02Z\noutcome=failed\nruns-failed=18446744073709551616\n",
                "a bad run count"},
           Case{"time=2026-12-25T18:20:02Z\noutcome=failed\nruns-later=x\n", ""},
       }) {
    SCOPED_TRACE(c.text);
    const ops::ParsedRunStatus parsed = ops::ParseRunStatus(c.text);
    EXPECT_EQ(parsed.error, c.error);
    // A status is present exactly when the error is empty, so a caller may test either one.
    EXPECT_EQ(parsed.status.has_value(), std::string(c.error).empty());
  }
}

TEST(RunStatus, TheLastSuccessIsRecordedAndReadBack) {
  ops::RunStatus status;
  status.time = 1798222802;
  status.outcome = ops::Outcome::kFailed;
  // This is 86400 seconds before the run, hence the same time of day on the 24th.
  status.last_success = 1798136402;
  const std::string text = ops::FormatRunStatus(status);
  EXPECT_EQ(text, "time=2026-12-25T18:20:02Z\noutcome=failed\nlast-success=2026-12-24T18:20:02Z\n");
  const ops::ParsedRunStatus parsed = ops::ParseRunStatus(text);
  ASSERT_TRUE(parsed.status) << parsed.error;
  EXPECT_EQ(parsed.status->last_success, status.last_success);
}

TEST(RunStatus, TheLastSuccessIsThisRunsOrCarriedOverFromTheRecordBefore) {
  auto record = [](ops::Outcome outcome, std::int64_t time,
                   std::optional<std::int64_t> last_success) {
    ops::RunStatus status;
    status.time = time;
    status.outcome = outcome;
    status.last_success = last_success;
    return status;
  };
  using ops::Outcome;
  struct Case {
    const char* name;
    Outcome outcome;
    std::optional<ops::RunStatus> previous;
    std::optional<std::int64_t> expected;
  };
  // Each number tells its source: 100 is this run's time, 50 the previous run's, 10 the success
  // that the previous record carried. A failed run takes the carried value first, then the
  // previous time if that run succeeded, otherwise nothing. "Nothing new" counts as a success.
  for (const Case& c : {
           Case{"installed", Outcome::kInstalled, record(Outcome::kFailed, 50, 10), 100},
           Case{"nothing new", Outcome::kNothingNew, std::nullopt, 100},
           Case{"failed, none before", Outcome::kFailed, std::nullopt, std::nullopt},
           Case{"failed after failures", Outcome::kFailed, record(Outcome::kFailed, 50, 10), 10},
           Case{"failed after a success", Outcome::kFailed, record(Outcome::kInstalled, 50, 50),
                50},
           // Records of wrappers that did not write last-success yet.
           Case{"failed after an older record of a success", Outcome::kFailed,
                record(Outcome::kNothingNew, 50, std::nullopt), 50},
           Case{"failed after an older record of a failure", Outcome::kFailed,
                record(Outcome::kFailed, 50, std::nullopt), std::nullopt},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ops::LastSuccess(record(c.outcome, 100, std::nullopt), c.previous), c.expected);
  }
}

TEST(RunStatus, CountsAndAWarningAreRecordedAndReadBack) {
  ops::RunStatus status;
  status.time = 1798222802;
  status.outcome = ops::Outcome::kNothingNew;
  // The order is installed, nothing new, failed. The zero in the middle writes no line and must
  // read back as zero, and the last is the largest 64-bit value.
  status.runs = {12, 0, 18446744073709551615u};
  status.warning = "cannot write the metrics: no\nway";
  const std::string text = ops::FormatRunStatus(status);
  EXPECT_EQ(text,
            "time=2026-12-25T18:20:02Z\noutcome=nothing-new\nruns-installed=12\n"
            "runs-failed=18446744073709551615\nwarning=cannot write the metrics: no\\nway\n");
  const ops::ParsedRunStatus parsed = ops::ParseRunStatus(text);
  ASSERT_TRUE(parsed.status) << parsed.error;
  EXPECT_EQ(parsed.status->runs, status.runs);
  EXPECT_EQ(parsed.status->warning, status.warning);
}

// A record that could not be read, or none, starts the counts again: a
// monitoring system sees a counter reset, never a crash or a jump.
TEST(RunStatus, EachRunAddsOneToItsOutcomesCount) {
  auto after = [](ops::RunCounts runs) {
    ops::RunStatus previous;
    previous.runs = runs;
    return std::optional<ops::RunStatus>(previous);
  };
  using ops::Outcome;
  constexpr std::uint64_t kMax = 18446744073709551615u;
  struct Case {
    const char* name;
    Outcome outcome;
    std::optional<ops::RunStatus> previous;
    ops::RunCounts expected;
  };
  // The previous counts are the starting point and one of them grows: {3, 40, 2} becomes {3, 41,
  // 2} when nothing was new. At the maximum, adding one would wrap to 0, so the count is held
  // there.
  for (const Case& c : {
           Case{"first run", Outcome::kInstalled, std::nullopt, {1, 0, 0}},
           Case{"no record, a failure", Outcome::kFailed, std::nullopt, {0, 0, 1}},
           Case{"carried over", Outcome::kNothingNew, after({3, 40, 2}), {3, 41, 2}},
           Case{"an older record without counts", Outcome::kFailed, after({0, 0, 0}), {0, 0, 1}},
           Case{"at the top it stays there", Outcome::kFailed, after({1, 2, kMax}), {1, 2, kMax}},
       }) {
    SCOPED_TRACE(c.name);
    ops::RunStatus status;
    status.outcome = c.outcome;
    EXPECT_EQ(ops::CountRun(status, c.previous), c.expected);
  }
}

}  // namespace
