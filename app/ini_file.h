// A read-only INI document parsed from bytes: sections opened by "[name]"
// lines, "key=value" lines, ";" comment lines. Names match ignoring ASCII
// letter case; the first section and the first key of a name win. No I/O,
// no escapes, no line continuations, no trailing comments; never throws
// beyond std::bad_alloc.
#ifndef APP_INI_FILE_H_
#define APP_INI_FILE_H_

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app {

class IniFile {
 public:
  // Parses `bytes`, a whole file. A leading byte-order mark selects UTF-16
  // LE/BE (converted to UTF-8) or UTF-8 (dropped); other bytes are taken as
  // they are.
  explicit IniFile(std::string_view bytes);

  // The value of `key` in the first section named `section`, trimmed and
  // without one pair of matching outer quotes; nullopt when the section or
  // the key is missing.
  std::optional<std::string> Find(std::string_view section, std::string_view key) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> keys;  // in file order
  };
  std::vector<Section> sections_;  // in file order, repeated names included
};

// The text of `bytes` after its byte-order mark is handled as IniFile does.
std::string DecodeIniText(std::string_view bytes);

}  // namespace app

#endif  // APP_INI_FILE_H_
