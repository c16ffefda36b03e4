// The ZIP record reader on arbitrary bytes: end record search, ZIP64
// records, central directory, then every member's local header. Only the
// program's own errors may come out; every record read must lie in the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/errors.h"
#include "unzip/byte_source.h"
#include "unzip/zip_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  unzip::MemoryByteSource source(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<unzip::MemberRecord> members;
  std::uint64_t directory_offset = 0;
  try {
    members = unzip::ReadCentralDirectory(source, "fuzz.zip", &directory_offset);
  } catch (const common::Exception&) {
    return 0;
  }
  // A member costs at least its 46-byte header: the count cannot outgrow
  // the file.
  if (members.size() > size / 46 + 1) std::abort();
  const std::size_t overlapping = unzip::FindOverlappingMember(members);
  if (overlapping != unzip::kNoMember && overlapping >= members.size()) std::abort();
  const unzip::MemberRegions regions(members, directory_offset, size);
  for (unzip::MemberRecord& member : members) {
    // A member's region never reaches past the file.
    if (regions.LimitOf(member.local_header_offset) > size) std::abort();
    try {
      const std::uint64_t data_offset = unzip::ReadLocalHeader(source, member);
      if (data_offset < member.local_header_offset + 30) std::abort();
    } catch (const common::Exception&) {
    }
  }
  return 0;
}
