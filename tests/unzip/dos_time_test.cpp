/*
 * Checks how a DOS date and time become a time_t in the local time zone. Each test sets a zone for
 * its own scope and runs a table of stamps through LocalTimeOfDos, which is handed the current
 * time, and stamps through a DosClock, which finds the current time itself. Where one clock serves
 * a whole table, each stamp is also tried after the ones before it.
 */
#include "unzip/dos_time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "support/time_zone.h"
#include "support/zip_builder.h"

namespace {

using testing_support::DosDate;
using testing_support::DosTime;
using testing_support::ScopedTimeZone;
using testing_support::Utc;
using unzip::DosClock;
using unzip::LocalTimeOfDos;

struct Case {
  const char* what;
  std::uint16_t date, time;
  std::time_t expected;
};

TEST(DosTime, MonthsAndDaysAreClampedIntoTheirRange) {
  ScopedTimeZone tz("UTC0");
  const std::vector<Case> cases = {
      {"all zeros", 0, 0, Utc(1980, 1, 1, 0, 0, 0)},
      {"plain", DosDate(2021, 6, 15), DosTime(12, 34, 56), Utc(2021, 6, 15, 12, 34, 56)},
      {"month 0", DosDate(2001, 0, 5), 0, Utc(2001, 1, 5, 0, 0, 0)},
      {"month 13", DosDate(2001, 13, 5), 0, Utc(2001, 12, 5, 0, 0, 0)},
      {"month 15", DosDate(2001, 15, 5), 0, Utc(2001, 12, 5, 0, 0, 0)},
      {"day 0", DosDate(2001, 3, 0), 0, Utc(2001, 3, 1, 0, 0, 0)},
      {"31 April", DosDate(2019, 4, 31), 0, Utc(2019, 4, 30, 0, 0, 0)},
      {"30 February 2021", DosDate(2021, 2, 30), 0, Utc(2021, 2, 28, 0, 0, 0)},
      {"31 February 2000, a leap year", DosDate(2000, 2, 31), 0, Utc(2000, 2, 29, 0, 0, 0)},
      {"29 February 2100, no leap year", DosDate(2100, 2, 29), 0, Utc(2100, 2, 28, 0, 0, 0)},
      {"31 December, last second", DosDate(2107, 12, 31), DosTime(23, 59, 58),
       Utc(2107, 12, 31, 23, 59, 58)},
  };
  DosClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The times of day in this table are all valid, so the current time, passed as 0, must not
    // show in the result.
    EXPECT_EQ(LocalTimeOfDos(c.date, c.time, 0), c.expected);
    EXPECT_EQ(clock(c.date, c.time), c.expected);
  }
}

TEST(DosTime, AnInvalidTimeOfDayTakesTheCurrentOneOnTheMembersDate) {
  ScopedTimeZone tz("XYZ-3");                        // three hours east of UTC
  const std::time_t now = Utc(2030, 1, 2, 9, 8, 7);  // 12:08:07 local
  // Local midnight of 4 July is 21:00 UTC on the day before, hence the three hours taken off.
  const std::time_t date = Utc(2015, 7, 4, 0, 0, 0) - 3 * 3600;
  // The hour starts at bit 11 and the minute at bit 5; the low five bits count steps of two
  // seconds, so 30 there means second 60. The expected field stays 0 because the loop computes one
  // value for every row.
  const std::vector<Case> cases = {
      {"hour 24", DosDate(2015, 7, 4), static_cast<std::uint16_t>(24 << 11), 0},
      {"hour 31", DosDate(2015, 7, 4), static_cast<std::uint16_t>(31 << 11), 0},
      {"minute 60", DosDate(2015, 7, 4), static_cast<std::uint16_t>(60 << 5), 0},
      {"second 60", DosDate(2015, 7, 4), static_cast<std::uint16_t>(30), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole time of day is replaced, not just the bad field: the "minute 60" stamp has a valid
    // hour 0, yet the result is 12:08:07.
    EXPECT_EQ(LocalTimeOfDos(c.date, c.time, now), date + 12 * 3600 + 8 * 60 + 7);
  }
  // The clock takes the current time for them: some time of day that date.
  DosClock clock;
  const std::time_t got = clock(DosDate(2015, 7, 4), static_cast<std::uint16_t>(24 << 11));
  EXPECT_GE(got, date);
  EXPECT_LT(got, date + 86400);
}

TEST(DosTime, AnHourThatHoldsAChangeOfOffsetIsConvertedStampByStamp) {
  // Daylight saving time begins and ends at 00:30, so the hour that holds
  // the change has two offsets from UTC.
  ScopedTimeZone tz("AAA0BBB,M3.5.0/0:30,M10.5.0/0:30");
  // In spring the clock jumps from 00:30 to 01:30, so 00:10 is still UTC while 01:40 is 00:40 UTC.
  // In autumn 00:30 falls back to 23:30, so 00:40 occurs once, after the change.
  const std::vector<Case> cases = {
      {"spring, before", DosDate(2021, 3, 28), DosTime(0, 10, 0), Utc(2021, 3, 28, 0, 10, 0)},
      {"spring, after", DosDate(2021, 3, 28), DosTime(1, 40, 0), Utc(2021, 3, 28, 0, 40, 0)},
      {"spring, end of the hour", DosDate(2021, 3, 28), DosTime(1, 59, 58),
       Utc(2021, 3, 28, 0, 59, 58)},
      {"autumn, after", DosDate(2021, 10, 31), DosTime(0, 40, 0), Utc(2021, 10, 31, 0, 40, 0)},
      {"summer", DosDate(2021, 7, 1), DosTime(12, 0, 0), Utc(2021, 7, 1, 11, 0, 0)},
      {"summer, same hour again", DosDate(2021, 7, 1), DosTime(12, 59, 58),
       Utc(2021, 7, 1, 11, 59, 58)},
      {"winter", DosDate(2021, 12, 1), DosTime(12, 0, 2), Utc(2021, 12, 1, 12, 0, 2)},
  };
  DosClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(clock(c.date, c.time), c.expected);
    EXPECT_EQ(LocalTimeOfDos(c.date, c.time, 0), c.expected);
  }
}

}  // namespace
