// The names of the program's temporary files, wherever it makes them (a
// download beside its target where the file system has no unnamed files,
// the unpacking's staged and backup files): common::kTemporaryPrefix and
// common::kTemporaryDigits lower-case hexadecimal digits. A file of such a
// name is a leftover of a killed run, which the next run that writes in its
// directory removes.
#ifndef COMMON_TEMPORARY_NAME_H_
#define COMMON_TEMPORARY_NAME_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// Such a name, its digits taken from the low bits of `bits`.
std::string TemporaryName(std::uint64_t bits);
bool IsTemporaryName(std::string_view name);

}  // namespace common

#endif  // COMMON_TEMPORARY_NAME_H_
