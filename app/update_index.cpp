#include "app/update_index.h"

#include "app/file_ops.h"
#include "app/ini_file.h"
#include "common/errors.h"
#include "common/input_file.h"
#include "common/sys_error.h"

namespace app {

namespace {

// With the system's reason, where the archive that cannot be opened is named
// by its path alone (common::UnableToOpenFile): the two texts are the index
// reader's and the archive reader's own.
constexpr std::string_view kUnableToOpenMessage = "Unable to open file \"%s\": %s";

void Take(const IniFile& ini, std::string_view key, std::string& field) {
  if (auto value = ini.Find(kIndexSection, key)) field = std::move(*value);
}

}  // namespace

UpdateIndex ParseUpdateIndex(std::string_view bytes) {
  const IniFile ini(bytes);
  UpdateIndex index;
  Take(ini, "MD5", index.MD5);
  Take(ini, "DATVersion", index.DATVersion);
  Take(ini, "FileName", index.FileName);
  Take(ini, "FilePath", index.FilePath);
  return index;
}

UpdateIndex ReadUpdateIndex(const std::string& path) {
  if (!FileIsPresent(path)) return UpdateIndex{};
  const common::InputFile file = common::OpenInput(path);
  if (file.failed == common::InputStep::kOpen) {
    throw common::EFOpenError(
        common::Format(kUnableToOpenMessage, {path, common::ErrnoText(file.error)}));
  }
  std::string bytes;
  if (!file.ok() || common::ReadInput(file, bytes.max_size(), bytes) != 0) {
    throw common::EReadError();
  }
  return ParseUpdateIndex(bytes);
}

}  // namespace app
