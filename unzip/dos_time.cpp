#include "unzip/dos_time.h"

namespace unzip {

namespace {

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

std::time_t LocalTimeOfDos(std::uint16_t dos_date, std::uint16_t dos_time, std::time_t now) {
  std::tm tm{};
  tm.tm_year = 80 + (dos_date >> 9);
  int month = (dos_date >> 5) & 0x0F;
  month = month < 1 ? 1 : (month > 12 ? 12 : month);
  const int year = 1980 + (dos_date >> 9);
  int day = dos_date & 0x1F;
  day = day < 1 ? 1 : (day > DaysInMonth(year, month) ? DaysInMonth(year, month) : day);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  const int hour = dos_time >> 11;
  const int minute = (dos_time >> 5) & 0x3F;
  const int second = 2 * (dos_time & 0x1F);
  if (hour > 23 || minute > 59 || second > 59) {
    std::tm current{};
    localtime_r(&now, &current);
    tm.tm_hour = current.tm_hour;
    tm.tm_min = current.tm_min;
    tm.tm_sec = current.tm_sec;
  } else {
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
  }
  tm.tm_isdst = -1;  // let the time zone rules decide
  return std::mktime(&tm);
}

std::time_t DosClock::operator()(std::uint16_t dos_date, std::uint16_t dos_time) {
  const int hour = dos_time >> 11;
  const int minute = (dos_time >> 5) & 0x3F;
  const int second = 2 * (dos_time & 0x1F);
  if (hour > 23 || minute > 59 || second > 59) {
    return LocalTimeOfDos(dos_date, dos_time, std::time(nullptr));
  }
  const std::uint32_t key = (std::uint32_t{dos_date} << 5) | static_cast<std::uint32_t>(hour);
  if (!valid_ || key != key_) {
    hour_start_ = LocalTimeOfDos(dos_date, static_cast<std::uint16_t>(hour << 11), 0);
    key_ = key;
    valid_ = true;
    // Both ends of the hour must read back as this hour with one offset;
    // otherwise a change of offset (on the hour or not), a gap or a repeated
    // stretch lies inside, and only a conversion per stamp is exact.
    const std::time_t hour_end = hour_start_ + 3598;
    std::tm first{}, last{};
    uniform_ = hour_start_ != static_cast<std::time_t>(-1) &&
               localtime_r(&hour_start_, &first) != nullptr &&
               localtime_r(&hour_end, &last) != nullptr && first.tm_gmtoff == last.tm_gmtoff &&
               first.tm_isdst == last.tm_isdst && first.tm_hour == hour && first.tm_min == 0 &&
               first.tm_sec == 0 && last.tm_hour == hour && last.tm_min == 59 &&
               last.tm_sec == 58 && first.tm_mday == last.tm_mday;
  }
  if (!uniform_) return LocalTimeOfDos(dos_date, dos_time, 0);
  return hour_start_ + minute * 60 + second;
}

}  // namespace unzip
