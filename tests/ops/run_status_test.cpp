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
  status.report = "Exception at 0000555500001111: EZipError:\nCorrupt ZIP file a\\b.zip.";
  EXPECT_EQ(ops::FormatRunStatus(status),
            "time=2026-12-25T18:20:02Z\n"
            "outcome=failed\n"
            "version=9001\n"
            "detail=error report\n"
            "report=Exception at 0000555500001111: EZipError:\\nCorrupt ZIP file a\\\\b.zip.\n");
  status.outcome = ops::Outcome::kInstalled;
  status.version.reset();
  status.detail.clear();
  status.report.clear();
  EXPECT_EQ(ops::FormatRunStatus(status), "time=2026-12-25T18:20:02Z\noutcome=installed\n");
}

TEST(RunStatus, AnyBytesRoundTrip) {
  ops::RunStatus status;
  status.time = 1798222802;
  status.outcome = ops::Outcome::kNothingNew;
  status.version = "v\0e\r\n\x7F\\x41 \xC3\xA9="s;
  status.report = "\n\n\\n"s;
  const ops::ParsedRunStatus parsed = ops::ParseRunStatus(ops::FormatRunStatus(status));
  ASSERT_TRUE(parsed.status) << parsed.error;
  EXPECT_EQ(parsed.status->time, status.time);
  EXPECT_EQ(parsed.status->outcome, status.outcome);
  EXPECT_EQ(parsed.status->version, status.version);
  EXPECT_EQ(parsed.status->report, status.report);
}

TEST(RunStatus, TheFirstOfARepeatedKeyCountsEvenWhenEmpty) {
  const ops::ParsedRunStatus parsed = ops::ParseRunStatus(
      "time=2026-12-25T18:20:02Z\noutcome=failed\nversion=1\ndetail=\nreport=first\n"
      "time=bad\noutcome=installed\nversion=2\ndetail=second\nreport=second\n");
  ASSERT_TRUE(parsed.status) << parsed.error;
  EXPECT_EQ(parsed.status->time, 1798222802);
  EXPECT_EQ(parsed.status->outcome, ops::Outcome::kFailed);
  EXPECT_EQ(parsed.status->version, "1");
  EXPECT_EQ(parsed.status->detail, "");
  EXPECT_EQ(parsed.status->report, "first");
}

TEST(RunStatus, ParsingNeedsTimeAndOutcomeAndIgnoresUnknownKeys) {
  struct Case {
    const char* text;
    const char* error;  // "" when it parses
  };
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
       }) {
    SCOPED_TRACE(c.text);
    const ops::ParsedRunStatus parsed = ops::ParseRunStatus(c.text);
    EXPECT_EQ(parsed.error, c.error);
    EXPECT_EQ(parsed.status.has_value(), std::string(c.error).empty());
  }
}

}  // namespace
