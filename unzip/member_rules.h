// The rules that turn a member's recorded fields into what is written: its
// kind, its mode, its time stamp, and the names and link targets that are
// refused. Pure functions: no file system access, nothing thrown.
#ifndef TRANSFER_MEMBER_RULES_H_
#define TRANSFER_MEMBER_RULES_H_

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace unzip {

enum class MemberKind { kSymlink, kDirectory, kFile };

// `attributes` as the member record holds them (the Unix mode for hosts 3
// and 19, the external attributes otherwise).
MemberKind KindOf(std::uint8_t host, std::uint32_t attributes, std::string_view name);

// The mode to apply to a written directory or file, or none (attributes of
// zero, or a host whose attributes carry no mode). Never grants group or
// others write permission.
std::optional<mode_t> ModeOf(std::uint8_t host, std::uint32_t attributes);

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

// A name that holds a NUL byte or has a ".." component.
bool IsUnsafeName(std::string_view name);
// A link target that holds a NUL byte, begins with "/" or has a ".."
// component.
bool IsUnsafeLinkTarget(std::string_view target);
bool HasNul(std::string_view text);

// A name made only of "/" and "." components: outputDir itself.
bool AddressesOutputDir(std::string_view name);
// The first component of `name` that is neither empty nor ".": the entry
// directly below outputDir that the member is, or lies in.
std::string_view FirstComponent(std::string_view name);
// A name whose entry directly below outputDir is one of `own_files` (the
// program's own files there), whatever follows it.
bool NamesOwnFile(std::string_view name, const std::vector<std::string>& own_files);

}  // namespace unzip

#endif  // TRANSFER_MEMBER_RULES_H_
