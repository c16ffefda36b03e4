/*
 * Escapes untrusted bytes for display and reads escaped status values back. The escaper walks the
 * input from the front, taking one byte or one whole UTF-8 sequence at a time, and the decoder
 * helper decides which of the two it is. A sequence that decodes can still be escaped for what its
 * code point does on a display. Because the backslash itself is escaped for every use, a backslash
 * in the output always starts an escape, which is what lets the unescaper restore the original
 * bytes.
 */
#include "ops/text_escape.h"

#include "common/ascii.h"

namespace ops {

namespace {

// 0x9B becomes \x9B: the shift gives 9, the mask gives 11, the digit B. There are always two
// digits, so a following "A" is never taken for a third.
void AppendHex(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the valid UTF-8 sequence of two to four bytes that starts at
// `text[0]` (a byte of 0x80 or above), with its code point; 0 when there is
// none. Valid as Unicode defines it: no overlong form, no surrogate, nothing
// past U+10FFFF.
std::size_t Utf8Sequence(std::string_view text, char32_t& code_point) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  unsigned char low = 0x80;  // the range of the second byte
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so the range begins at 0xC2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong below
    if (lead == 0xED) high = 0x9F;  // surrogates above
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong below
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF above
  } else {
    return 0;
  }
  // Must precede the read of the second byte, since the text may end in the middle of a sequence.
  if (text.size() < length) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < low || second > high) return 0;
  // The mask keeps the lead's payload bits, and each later byte adds six. For E2 80 A8 the mask is
  // 0x0F, so the value goes from 2 to 0x80 to 0x2028.
  code_point = lead & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(byte)) return 0;
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return length;
}

bool ActsOnDisplay(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string EscapeText(std::string_view bytes, EscapeFor use) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const char c = bytes[0];
    const auto u = static_cast<unsigned char>(c);
    std::size_t length = 1;
    if (u >= 0x80) {
      char32_t code_point = 0;
      // Length 0 sends a metrics label down the path for invalid bytes, so even a valid C3 A9
      // comes out as \xC3\xA9.
      length = use == EscapeFor::kMetricsLabel ? 0 : Utf8Sequence(bytes, code_point);
      if (length == 0) {
        AppendHex(out, u);
        // Only the bad byte is skipped, so decoding resumes at the next one: C3 41 gives \xC3
        // followed by a plain "A".
        length = 1;
      } else if (ActsOnDisplay(code_point)) {
        for (std::size_t i = 0; i < length; ++i)
          AppendHex(out, static_cast<unsigned char>(bytes[i]));
      } else {
        out.append(bytes.substr(0, length));
      }
    } else if (use == EscapeFor::kStatusFile && c == '\\') {
      // This branch and the next stand before the control check, which would otherwise write both
      // bytes as hex.
      out += "\\\\";
    } else if (use == EscapeFor::kStatusFile && c == '\n') {
      out += "\\n";
    } else if (common::IsAsciiControl(c) || c == '\\' ||
               (use == EscapeFor::kHealthLine && c == '|')) {
      AppendHex(out, u);
    } else {
      out += c;
    }
    bytes.remove_prefix(length);
  }
  return out;
}

std::optional<std::string> UnescapeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // A lone backslash at the end has nothing to undo.
    if (i + 1 >= text.size()) return std::nullopt;
    const char kind = text[++i];
    if (kind == '\\') {
      out += '\\';
    } else if (kind == 'n') {
      out += '\n';
    } else if (kind == 'x' && i + 2 < text.size()) {
      // `i` is on the "x", and the condition above guarantees two more characters, so a cut-off
      // "\x4" is refused. \x1B gives 1 * 16 + 11 = 27.
      const int high = common::HexDigitValue(text[i + 1]);
      const int low = common::HexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

}  // namespace ops
