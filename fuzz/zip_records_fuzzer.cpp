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
  try {
    members = unzip::ReadCentralDirectory(source, "fuzz.zip");
  } catch (const common::Exception&) {
    return 0;
  }
  // A member costs at least its 46-byte header: the count cannot outgrow
  // the file.
  if (members.size() > size / 46 + 1) std::abort();
  const std::size_t overlapping = unzip::FindOverlappingMember(members);
  if (overlapping != unzip::kNoMember && overlapping >= members.size()) std::abort();
  for (unzip::MemberRecord& member : members) {
    // A member's region never reaches past the file.
    if (member.data_limit > size) std::abort();
    try {
      const std::uint64_t data_offset = unzip::ReadLocalHeader(source, member);
      if (data_offset < member.local_header_offset + 30) std::abort();
    } catch (const common::Exception&) {
    }
  }
  return 0;
}
