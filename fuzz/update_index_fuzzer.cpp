// INI bytes to the four index values. A small second reader, written
// straight from the line rules, must agree with the real one on every input
// without a byte-order mark (the mark's decoding has its own unit tests).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/update_index.h"

namespace {

// The cast matters where char is signed: without it a byte such as 0xE9 would be negative and
// count as blank.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only a to z, so bytes outside ASCII must match exactly and no locale has a say.
bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.push_back(text.substr(start, i - start));
    // CR LF is one terminator; without this skip the LF would add an empty line of its own.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // Text after the last terminator is still a line, but text ending in a terminator adds no empty
  // one.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::optional<std::string> Find(std::string_view text, std::string_view key) {
  bool in_first_section = false;
  bool seen_section = false;
  for (std::string_view line : Lines(text)) {
    line = Trim(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      const std::string_view name = line.substr(1, line.size() - 2);
      // Any later bracketed line ends the search, even one that repeats the section's name, so
      // keys in a repeated section are not found.
      if (in_first_section) return std::nullopt;  // the first one ended
      if (!seen_section && SameName(name, app::kIndexSection)) {
        in_first_section = true;
        seen_section = true;
      }
      continue;
    }
    if (!in_first_section) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = Trim(line.substr(0, eq));
    if (name.empty() || !SameName(name, key)) continue;
    std::string_view value = Trim(line.substr(eq + 1));
    // The size check keeps a lone quote from serving as both ends, which would make size() - 2
    // wrap around. Trimming came first, so blanks inside the quotes stay.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    // The first match wins, even when its value is empty: "DATVersion=" gives "", not nullopt, so
    // the caller's "unknown" does not apply.
    return std::string(value);
  }
  return std::nullopt;
}

bool HasMark(std::string_view bytes) {
  return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF") ||
         bytes.starts_with("\xEF\xBB\xBF");
}

void Expect(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const app::UpdateIndex index = app::ParseUpdateIndex(bytes);
  // The real reader has already run by now, so marked input still exercises it; only the
  // comparison is skipped.
  if (HasMark(bytes)) return 0;
  Expect(index.MD5 == Find(bytes, "MD5").value_or(""));
  Expect(index.DATVersion == Find(bytes, "DATVersion").value_or("unknown"));
  Expect(index.FileName == Find(bytes, "FileName").value_or(""));
  Expect(index.FilePath == Find(bytes, "FilePath").value_or(""));
  return 0;
}
