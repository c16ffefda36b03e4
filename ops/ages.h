// Ages and times as the operations tools write and read them: ages such as
// "2d" or "36h" on command lines, "3d 4h" in messages, and UTC times as
// "2026-12-18T18:40:02Z" in the status file. Pure functions; nothing throws.
#ifndef OPS_AGES_H_
#define OPS_AGES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ops {

// The longest age accepted on a command line: 100 years, in seconds.
inline constexpr std::int64_t kMaxAgeSeconds = 100LL * 366 * 24 * 3600;

// Decimal digits with an optional unit s, m, h, d or w (no unit: seconds);
// nothing else, no blanks. nullopt when malformed or above kMaxAgeSeconds.
std::optional<std::int64_t> ParseAge(std::string_view text);

// The two largest units of a non-negative age, a zero second one left out:
// "42s", "5m 3s", "7h", "3d 4h". Negative ages (a clock that went back)
// print as "0s".
std::string FormatAge(std::int64_t seconds);

// Seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ".
std::string FormatUtcTime(std::int64_t seconds);

// The exact form FormatUtcTime writes, with valid fields; nullopt otherwise.
std::optional<std::int64_t> ParseUtcTime(std::string_view text);

}  // namespace ops

#endif  // OPS_AGES_H_
