/*
 * Decides from a ZIP member's recorded host, attributes and name what kind of entry it is, which
 * permissions it gets, and whether its name or link target is acceptable. The code here keeps no
 * state, so its checks can run in any order. Paths are compared as plain text, case counted and
 * split at '/' alone; nothing resolves them against the disk.
 */
#include "unzip/member_rules.h"

#include <algorithm>

#include "unzip/zip_format.h"

namespace unzip {

namespace {

constexpr std::uint32_t kDosReadOnly = 0x01;
constexpr std::uint32_t kDosDirectory = 0x10;
constexpr std::uint32_t kDosReparsePoint = 0x400;
constexpr std::uint32_t kUnixTypeMask = 0xF000;
constexpr std::uint32_t kUnixLink = 0xA000;
constexpr std::uint32_t kUnixDirectory = 0x4000;

// Compares whole components, so "a/../b" matches and "a..b" does not. After a trailing slash start
// equals the size, which substr still accepts as an empty component.
bool HasDotDotComponent(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const std::string_view component = path.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component == "..") return true;
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

}  // namespace

MemberKind KindOf(std::uint8_t host, std::uint32_t attributes, std::string_view name) {
  if (attributes != 0) {
    // Tested before the directory bit, so 0x410 gives a link, not a directory.
    if (host == kHostDos && (attributes & kDosReparsePoint) != 0) return MemberKind::kSymlink;
    // Expects the Unix mode in the low 16 bits: 0xA1FF masks to 0xA000, a link.
    if (host == kHostUnix && (attributes & kUnixTypeMask) == kUnixLink) return MemberKind::kSymlink;
    if (host == kHostDos) {
      return (attributes & kDosDirectory) != 0 ? MemberKind::kDirectory : MemberKind::kFile;
    }
    if (host == kHostUnix) {
      return (attributes & kUnixTypeMask) == kUnixDirectory ? MemberKind::kDirectory
                                                            : MemberKind::kFile;
    }
  }
  // Reached when the attributes are zero or the host is neither DOS nor Unix.
  return !name.empty() && name.back() == '/' ? MemberKind::kDirectory : MemberKind::kFile;
}

std::optional<mode_t> ModeOf(std::uint8_t host, std::uint32_t attributes) {
  if (attributes == 0) return std::nullopt;
  switch (host) {
    case kHostUnix:
    case kHostOsX:
      // Set-user-ID, set-group-ID and sticky bits are never applied, nor
      // write permission for group or others: the files land in the
      // program's own directory.
      return static_cast<mode_t>(attributes & 0755);
    case kHostDos:
    case kHostOs2:
    case kHostNtfs:
    case kHostVfat:
      return static_cast<mode_t>((attributes & kDosReadOnly) != 0 ? 0544 : 0744);
    default:
      return std::nullopt;
  }
}

bool HasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool IsUnsafeName(std::string_view name) { return HasNul(name) || HasDotDotComponent(name); }

// True for "", "." and ".//", but not for "..", which IsUnsafeName catches.
bool AddressesOutputDir(std::string_view name) { return FirstComponent(name).empty(); }

// Skips empty and "." components: ".//a/b" gives "a". The result is a view into the caller's text.
std::string_view FirstComponent(std::string_view name) {
  std::size_t start = 0;
  while (start < name.size()) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view component = name.substr(start, slash - start);
    if (!component.empty() && component != ".") return component;
    start = slash + 1;
  }
  return {};
}

bool IsProgramFileName(std::string_view name) {
  return IsTemporaryName(name) || name == kJournalName || name == kJournalDoneName;
}

bool IsPlainFileName(std::string_view name) {
  // The explicit length 2 keeps the NUL in the searched set; a plain literal would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

bool IsOwnFile(std::string_view name, bool in_output_dir,
               const std::vector<std::string>& own_names) {
  if (IsProgramFileName(name)) return true;
  return in_output_dir &&
         std::ranges::any_of(own_names, [name](const std::string& own) { return own == name; });
}

bool NamesOwnFile(std::string_view name, const std::vector<std::string>& own_names) {
  const std::string_view first = FirstComponent(name);
  // Own names count at the top level only: with "app" among them, "./app/x" matches here and
  // "x/app" does not.
  if (!first.empty() && IsOwnFile(first, true, own_names)) return true;
  for (std::size_t start = 0; start < name.size();) {
    const std::size_t slash = std::min(name.find('/', start), name.size());
    if (IsProgramFileName(name.substr(start, slash - start))) return true;
    start = slash + 1;
  }
  return false;
}

bool IsUnsafeLinkTarget(std::string_view target) {
  return HasNul(target) || (!target.empty() && target.front() == '/') || HasDotDotComponent(target);
}

}  // namespace unzip
