/*
 * Converts counts of seconds to text and back, for ages and for UTC times. Both parsers check the
 * whole text and return nullopt instead of a partial result. ParseUtcTime depends on
 * FormatUtcTime: it accepts a time only if formatting the result gives the input again, so the two
 * must change together.
 */
#include "ops/ages.h"

#include <ctime>

namespace ops {

namespace {

// A plain comparison takes any char value, including negative ones, for which std::isdigit is
// undefined.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// `count` digits of `text` from `at` as a number; nullopt if any is not a digit.
std::optional<int> Digits(std::string_view text, std::size_t at, std::size_t count) {
  // The index is not checked against the text, so callers must have verified the length first.
  // They ask for at most four digits, which cannot overflow an int.
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!IsDigit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

std::optional<std::int64_t> ParseAge(std::string_view text) {
  std::int64_t unit = 1;
  if (!text.empty() && !IsDigit(text.back())) {
    switch (text.back()) {
      case 's':
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'd':
        unit = 86400;
        break;
      case 'w':
        unit = 7 * 86400;
        break;
      default:
        return std::nullopt;
    }
    // A unit on its own, such as "d", leaves an empty text, which the next check refuses.
    text.remove_suffix(1);
  }
  // Twelve digits cannot overflow before the bound below is checked.
  if (text.empty() || text.size() > 12) return std::nullopt;
  std::int64_t count = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    count = count * 10 + (c - '0');
  }
  // Dividing the bound avoids a product that might overflow. For weeks it is 3162240000 / 604800 =
  // 5228, so "5228w" passes and "5229w" is refused.
  if (count > kMaxAgeSeconds / unit) return std::nullopt;
  return count * unit;
}

std::string FormatAge(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  struct Unit {
    std::int64_t size;
    const char* name;
  };
  static constexpr Unit kUnits[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  for (std::size_t i = 0; i < std::size(kUnits); ++i) {
    // Seconds are exempt from the skip, so an age of 0 still prints as "0s".
    if (seconds < kUnits[i].size && kUnits[i].size > 1) continue;
    // Appended piece by piece: GCC 12 warns (-Wrestrict) about the
    // temporaries of a chain of + here.
    std::string text = std::to_string(seconds / kUnits[i].size);
    text += kUnits[i].name;
    if (i + 1 < std::size(kUnits)) {
      // Both divisions round down. 97200 gives 1 day and 10800 / 3600 = 3, so "1d 3h"; 86460 gives
      // 60 / 3600 = 0, so just "1d".
      const std::int64_t rest = seconds % kUnits[i].size / kUnits[i + 1].size;
      if (rest != 0) {
        text += ' ';
        text += std::to_string(rest);
        text += kUnits[i + 1].name;
      }
    }
    return text;
  }
  return "0s";
}

std::string FormatUtcTime(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char buffer[32] = "";
  // gmtime_r fails when the year does not fit its field, and strftime returns 0 when the text does
  // not fit the buffer; both give an empty string.
  if (::gmtime_r(&t, &tm) == nullptr ||
      std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0) {
    return "";
  }
  return buffer;
}

std::optional<std::int64_t> ParseUtcTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  const auto year = Digits(text, 0, 4);
  const auto month = Digits(text, 5, 2);
  const auto day = Digits(text, 8, 2);
  const auto hour = Digits(text, 11, 2);
  const auto minute = Digits(text, 14, 2);
  const auto second = Digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm reads the fields as UTC, where mktime would apply the local zone. Its result -1 is not
  // tested as an error, because it is also the valid time 1969-12-31T23:59:59Z.
  const std::time_t t = ::timegm(&tm);
  // timegm normalises out-of-range fields (31 February); only a time that
  // prints back the same was valid.
  if (FormatUtcTime(static_cast<std::int64_t>(t)) != text) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

}  // namespace ops
