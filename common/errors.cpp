/*
 * Fills message templates in one left-to-right pass and builds on that the error for an archive
 * that cannot be opened.
 */
#include "common/errors.h"

namespace common {

std::string Format(std::string_view pattern, std::initializer_list<FormatArg> args) {
  std::string out;
  out.reserve(pattern.size() + 32);
  const FormatArg* next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool placeholder = pattern[i] == '%' && i + 1 < pattern.size() &&
                             (pattern[i + 1] == 's' || pattern[i + 1] == 'd');
    if (placeholder && next != args.end()) {
      // Inserted text is not scanned again, so a path containing "%s" cannot take a later
      // argument.
      out += next->text();
      ++next;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

EFOpenError UnableToOpenFile(const std::string& path) {
  return EFOpenError(Format("Unable to open file \"%s\"", {path}));
}

}  // namespace common
