/*
 * Makes and recognises names from one shared prefix, digit count and alphabet.
 */
#include "common/temporary_name.h"

#include "common/program_texts.h"

namespace common {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

}  // namespace

std::string TemporaryName(std::uint64_t bits) {
  std::string name(kTemporaryPrefix);
  // The lowest four bits come first: 0x1a gives "a1" and ten zeros. Bits above the low 48 are
  // ignored.
  for (std::size_t i = 0; i < kTemporaryDigits; ++i, bits >>= 4) name += kHexDigits[bits & 0xF];
  return name;
}

bool IsTemporaryName(std::string_view name) {
  return name.size() == kTemporaryPrefix.size() + kTemporaryDigits &&
         name.starts_with(kTemporaryPrefix) &&
         name.find_first_not_of(kHexDigits, kTemporaryPrefix.size()) == std::string_view::npos;
}

}  // namespace common
