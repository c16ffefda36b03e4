// MS-DOS dates and times, as ZIP members record them, converted to the
// file system's time: taken as local time in the machine's time zone, months
// and days clamped into range (leap years counted), an impossible time of
// day replaced by the current one. Nothing thrown.
#ifndef UNZIP_DOS_TIME_H_
#define UNZIP_DOS_TIME_H_

#include <cstdint>
#include <ctime>

namespace unzip {

// The DOS date and time as local time, months and days clamped into range
// and an impossible time of day replaced by `now`'s.
std::time_t LocalTimeOfDos(std::uint16_t dos_date, std::uint16_t dos_time, std::time_t now);

// LocalTimeOfDos for the members of one archive, with the current time for
// impossible times of day. The conversion consults the time zone on every
// call, so the start of each date and hour is kept and reused while that
// hour has one offset from UTC throughout; an hour that holds a change of
// offset is converted stamp by stamp.
class DosClock {
 public:
  std::time_t operator()(std::uint16_t dos_date, std::uint16_t dos_time);

 private:
  bool valid_ = false;
  bool uniform_ = false;  // the cached hour holds no change of offset
  std::uint32_t key_ = 0;
  std::time_t hour_start_ = 0;
};

}  // namespace unzip

#endif  // UNZIP_DOS_TIME_H_
