// ASCII text helpers for protocol and file-format names: letter case maps
// only a-z and A-Z, every other byte (NUL and bytes above 0x7F included) is
// left as it is. No locale is consulted; nothing here allocates but
// AsciiUpperCopy, and nothing throws beyond std::bad_alloc.
#ifndef COMMON_ASCII_H_
#define COMMON_ASCII_H_

#include <string>
#include <string_view>

namespace common {

// The C0 control characters (0x00 to 0x1F, NUL included) and DEL (0x7F).
constexpr bool IsAsciiControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

// `c` with a-z mapped to A-Z.
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` with a-z mapped to A-Z.
std::string AsciiUpperCopy(std::string_view text);

// Same length and the same bytes once a-z are mapped to A-Z.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// `text` without the bytes 0x00 to 0x20 (space and the control characters)
// at either end.
std::string_view TrimControlAndSpace(std::string_view text);

// The value of a hexadecimal digit (0-9, a-f, A-F), else -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace common

#endif  // COMMON_ASCII_H_
