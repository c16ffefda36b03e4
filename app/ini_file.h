// A read-only INI document over bytes: sections opened by "[name]" lines,
// "key=value" lines, ";" comment lines. Names match ignoring ASCII letter
// case; the first section and the first key of a name win. No I/O, no
// escapes, no line continuations, no trailing comments; never throws beyond
// std::bad_alloc. Nothing is stored per section or key: each lookup scans
// the text, so memory stays the text's whatever the document holds.
#ifndef APP_INI_FILE_H_
#define APP_INI_FILE_H_

#include <optional>
#include <string>
#include <string_view>

namespace app {

class IniFile {
 public:
  // Reads `bytes`, a whole file, which must outlive the object: it is not
  // copied unless a UTF-16 byte-order mark asks for a conversion (to UTF-8);
  // a UTF-8 mark is skipped; other bytes are taken as they are.
  explicit IniFile(std::string_view bytes);
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  // The value of `key` in the first section named `section`, trimmed and
  // without one pair of matching outer quotes; nullopt when the section or
  // the key is missing.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;

 private:
  std::string converted_;  // the UTF-8 text of a UTF-16 file, else empty
  std::string_view text_;
};

// The text of `bytes` after its byte-order mark is handled as IniFile does.
std::string DecodeIniText(std::string_view bytes);

}  // namespace app

#endif  // APP_INI_FILE_H_
