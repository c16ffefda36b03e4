/*
 * Checks the conversions between seconds and their text forms, which are ages such as 2d or 7h 12m
 * and UTC times. The tests share no state; their tables pair an input with its exact result, and
 * std::nullopt marks text that must be refused.
 */
#include "ops/ages.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(Ages, ParseAgeTakesANumberAndOneUnit) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> seconds;
  };
  // A bare number counts as seconds and a unit multiplies it, so 36h is 36 * 3600 = 129600. The
  // last two rows sit on either side of the upper limit.
  for (const Case& c :
       {Case{"2d", 172800}, Case{"36h", 129600}, Case{"90m", 5400}, Case{"45s", 45},
        Case{"3600", 3600}, Case{"1w", 604800}, Case{"0", 0}, Case{"0d", 0}, Case{"", std::nullopt},
        Case{"d", std::nullopt}, Case{"2D", std::nullopt}, Case{"2 d", std::nullopt},
        Case{"-1d", std::nullopt}, Case{"1.5d", std::nullopt}, Case{"2dd", std::nullopt},
        Case{"1y", std::nullopt}, Case{"99999999999999999999", std::nullopt},
        Case{"36600d", 36600LL * 86400}, Case{"36601d", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ops::ParseAge(c.text), c.seconds);
  }
}

TEST(Ages, FormatAgeShowsTheTwoLargestUnits) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  // Smaller units are dropped, not rounded: 3 days, 4 hours and 59 seconds give 3d 4h. A week
  // stays 7d, although ParseAge reads 1w.
  for (const Case& c :
       {Case{0, "0s"}, Case{42, "42s"}, Case{60, "1m"}, Case{303, "5m 3s"}, Case{7 * 3600, "7h"},
        Case{7 * 3600 + 12 * 60 + 5, "7h 12m"}, Case{3 * 86400 + 4 * 3600 + 59, "3d 4h"},
        Case{604800, "7d"}, Case{-5, "0s"}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(ops::FormatAge(c.seconds), c.text);
  }
}

TEST(Ages, UtcTimesRoundTripAndOnlyValidOnesParse) {
  EXPECT_EQ(ops::FormatUtcTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(ops::FormatUtcTime(1798222802), "2026-12-25T18:20:02Z");
  EXPECT_EQ(ops::ParseUtcTime("2026-12-25T18:20:02Z"), 1798222802);
  EXPECT_EQ(ops::ParseUtcTime("2024-02-29T00:00:00Z"), 1709164800);
  // Impossible dates are refused, not carried over into the next month or day.
  for (const char* bad : {"2026-02-30T00:00:00Z", "2026-12-25T24:00:00Z", "2026-12-25 18:20:02Z",
                          "2026-12-25T18:20:02", "2026-12-25T18:20:02+00:00", "",
                          "2026-1a-25T18:20:02Z", " 2026-12-25T18:20:02Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ops::ParseUtcTime(bad), std::nullopt);
  }
}

}  // namespace
