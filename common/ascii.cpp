/*
 * Upper-cases, compares and trims byte strings; the trimmed result is a view into the caller's
 * buffer, which must outlive it.
 */
#include "common/ascii.h"

namespace common {

std::string AsciiUpperCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
}

std::string_view TrimControlAndSpace(std::string_view text) {
  // Without the cast, where char is signed, a byte such as 0xE9 would compare as negative and be
  // trimmed.
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace common
