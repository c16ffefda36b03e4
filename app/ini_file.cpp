/*
 * Looks up values in INI text held in memory. Construction handles the byte-order mark and leaves
 * text_ viewing either the caller's bytes or the converted copy. Each Find then walks that view
 * from the start, taking one line at a time and tracking whether the wanted section is open.
 * Lookups change no state, so they can come in any order.
 */
#include "app/ini_file.h"

#include <cstdint>

#include "common/ascii.h"

namespace app {

namespace {

// Expects a code point of at most 0x10FFFF that is no surrogate, which the caller ensures. The
// lead byte holds the top bits and each further byte six more: 0x20AC becomes E2 82 AC.
void AppendUtf8(std::uint32_t code_point, std::string& out) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// UTF-16 to UTF-8. Unpaired surrogates and an odd last byte become U+FFFD,
// so no input is lost silently and the result is always valid UTF-8.
std::string Utf16ToUtf8(std::string_view bytes, bool big_endian) {
  constexpr std::uint32_t kReplacement = 0xFFFD;
  const auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    return big_endian ? (std::uint32_t{b0} << 8 | b1) : (std::uint32_t{b1} << 8 | b0);
  };
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const std::uint32_t u = unit(i);
    // The bound on i + 3 makes sure the second unit is complete before it is read.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const std::uint32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00), out);
        i += 2;
        continue;
      }
    }
    // An unpaired high surrogate uses up only its own unit, so the unit after it is still decoded
    // in its own right.
    AppendUtf8(u >= 0xD800 && u <= 0xDFFF ? kReplacement : u, out);
  }
  if (i < bytes.size()) AppendUtf8(kReplacement, out);
  return out;
}

using common::EqualsIgnoringAsciiCase;
using common::TrimControlAndSpace;

// Takes the next line off `rest`; a line ends at CR LF, LF or a lone CR.
std::string_view NextLine(std::string_view& rest) {
  const std::size_t end = rest.find_first_of("\r\n");
  const std::string_view line = rest.substr(0, end);
  if (end == std::string_view::npos) {
    rest = {};
  } else {
    // CR LF has to go as one end, or it would yield an extra empty line: "a", CR, LF, "b" drops
    // three bytes and leaves "b".
    const bool crlf = rest[end] == '\r' && end + 1 < rest.size() && rest[end + 1] == '\n';
    rest.remove_prefix(end + (crlf ? 2 : 1));
  }
  return line;
}

std::string_view Unquote(std::string_view value) {
  // The size test keeps a lone quote character from serving as both the opening and the closing
  // one.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

std::string DecodeIniText(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return Utf16ToUtf8(bytes.substr(2), false);
  if (bytes.starts_with("\xFE\xFF")) return Utf16ToUtf8(bytes.substr(2), true);
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::string(bytes.substr(3));
  return std::string(bytes);
}

IniFile::IniFile(std::string_view bytes) : text_(bytes) {
  if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
    converted_ = DecodeIniText(bytes);
    // The view points into converted_, which must therefore be filled first and stay unchanged
    // afterwards.
    text_ = converted_;
  } else if (bytes.starts_with("\xEF\xBB\xBF")) {
    text_.remove_prefix(3);
  }
}

std::optional<std::string> IniFile::Find(std::string_view section, std::string_view key) const {
  bool in_section = false;
  std::string_view rest = text_;
  while (!rest.empty()) {
    const std::string_view line = TrimControlAndSpace(NextLine(rest));
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[' && line.back() == ']') {
      // Only the first section of a name counts, even for keys it lacks.
      if (in_section) return std::nullopt;
      // The two brackets differ, so the line has at least two bytes and the length cannot wrap.
      // Spaces inside the brackets stay part of the name.
      in_section = EqualsIgnoringAsciiCase(line.substr(1, line.size() - 2), section);
      continue;
    }
    if (!in_section) continue;  // also the lines before the first header
    // The first "=" splits the line, so a value may hold more of them: "k=a=b" gives "a=b".
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = TrimControlAndSpace(line.substr(0, eq));
    if (!name.empty() && EqualsIgnoringAsciiCase(name, key)) {
      // Trimming comes before unquoting, so spaces inside the quotes survive.
      return std::string(Unquote(TrimControlAndSpace(line.substr(eq + 1))));
    }
  }
  return std::nullopt;
}

}  // namespace app
