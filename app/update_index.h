// The values the update procedure takes from the vendor's update index: the
// section "AVV-ZIP" of an INI file. Throws EFOpenError when the file exists
// but cannot be opened, EReadError when reading it fails.
#ifndef APP_UPDATE_INDEX_H_
#define APP_UPDATE_INDEX_H_

#include <string>
#include <string_view>

namespace app {

inline constexpr std::string_view kIndexSection = "AVV-ZIP";

// Field names are the index's key names. Values are the INI values, with no
// further checking; the initialisers are the values of missing keys.
struct UpdateIndex {
  std::string MD5;
  std::string DATVersion = "unknown";
  std::string FileName;
  std::string FilePath;
};

// The index from parsed INI bytes.
UpdateIndex ParseUpdateIndex(std::string_view bytes);

// The index in the file at `path`; all defaults when FileIsPresent(path) is
// false. The file is only read.
UpdateIndex ReadUpdateIndex(const std::string& path);

}  // namespace app

#endif  // APP_UPDATE_INDEX_H_
