// The rules that turn a member's recorded fields into what is written: its
// kind and mode, and the names and link targets that are refused (its time
// stamp: unzip/dos_time.h). Pure functions: no file system access, nothing
// thrown.
#ifndef UNZIP_MEMBER_RULES_H_
#define UNZIP_MEMBER_RULES_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/temporary_name.h"

namespace unzip {

enum class MemberKind { kSymlink, kDirectory, kFile };

// `attributes` as the member record holds them (the Unix mode for hosts 3
// and 19, the external attributes otherwise).
MemberKind KindOf(std::uint8_t host, std::uint32_t attributes, std::string_view name);

// The mode to apply to a written directory or file, or none (attributes of
// zero, or a host whose attributes carry no mode). Never grants group or
// others write permission.
std::optional<mode_t> ModeOf(std::uint8_t host, std::uint32_t attributes);

// A plain file name: one entry of a directory, neither empty nor "." or
// "..", and without "/" or NUL. The one rule for a name taken as a file's
// own: each component that the unpacking hands to the system, and the
// archive's name that the index gives.
bool IsPlainFileName(std::string_view name);

// A name that holds a NUL byte or has a ".." component.
bool IsUnsafeName(std::string_view name);
// A link target that holds a NUL byte, begins with "/" or has a ".."
// component.
bool IsUnsafeLinkTarget(std::string_view target);
bool HasNul(std::string_view text);

// A name made only of "/" and "." components: outputDir itself.
bool AddressesOutputDir(std::string_view name);
// The first component of `name` that is neither empty nor ".": the entry
// directly below outputDir that the member is, or lies in.
std::string_view FirstComponent(std::string_view name);
// The names of the unpacking's temporary and backup files, the program's
// one rule for them (common/temporary_name.h). A file of that name that an
// earlier run left is removed before an unpacking writes into its directory.
using common::IsTemporaryName;
using common::TemporaryName;
// The journal of an unpacking's moves in the output directory, and the name
// it takes once the new set is whole (unzip/unpack_journal.h). Like the
// temporary names, no member may have them as a component, and the sweep of
// leftovers leaves them to the journal's own resolution.
inline constexpr std::string_view kJournalName = ".tavrik-journal";
inline constexpr std::string_view kJournalDoneName = ".tavrik-journal-done";
// A temporary name or one of the journal's.
bool IsProgramFileName(std::string_view name);

// Whether the entry `name` (one component) of a directory is a file of the
// program's own: a name of its temporary files, in any directory, or one of
// `own_names` when the directory is the output directory (`in_output_dir`).
// The one rule for every caller, the installation's check of the archive's
// name included; the caller supplies the names.
bool IsOwnFile(std::string_view name, bool in_output_dir,
               const std::vector<std::string>& own_names);
// A member name that reaches a file of the program's own: its entry
// directly below outputDir is one (whatever follows it), or one of its
// components is a name of the program's temporary files.
bool NamesOwnFile(std::string_view name, const std::vector<std::string>& own_names);

}  // namespace unzip

#endif  // UNZIP_MEMBER_RULES_H_
