// Reads a ZIP archive's directory structures from a ByteSource: the end
// record, the ZIP64 locator and record, the central directory and each
// member's local header. No file I/O of its own and nothing written. Throws
// EZipError and EReadError with the program's fixed messages.
#ifndef UNZIP_ZIP_RECORDS_H_
#define UNZIP_ZIP_RECORDS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "unzip/byte_source.h"
#include "unzip/zip_format.h"

namespace unzip {

// The window searched for the end record: the largest comment, the record,
// and a margin for bytes appended after it.
inline constexpr std::uint64_t kEndRecordWindow = 65536 + 22 + 128;
// Largest member count accepted.
inline constexpr std::uint64_t kMaxEntries = 2147483647;
// Largest offset accepted (2^63 - 1).
inline constexpr std::uint64_t kMaxOffset = 9223372036854775807ULL;

// The fixed part of a local header.
inline constexpr std::uint64_t kLocalHeaderSize = 30;

// One member as the central directory gives it; ReadLocalHeader replaces
// name, flags, method, date, time, CRC-32 and the stored size from the local
// header.
struct MemberRecord {
  std::string name;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;  // only known after ReadLocalHeader
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint8_t host = 0;
  // External attributes; for hosts 3 and 19 only their upper 16 bits (the
  // Unix mode).
  std::uint32_t attributes = 0;
  std::uint64_t local_header_offset = 0;
};

// Locates the end record (and ZIP64 records) and reads every central
// directory header, in directory order; stores the offset of the first in
// `*directory_offset` when given. `archive_path` only fills messages.
std::vector<MemberRecord> ReadCentralDirectory(ByteSource& source, const std::string& archive_path,
                                               std::uint64_t* directory_offset = nullptr);

// Where the bytes each member may use end: at the first local header of
// another member, or the central directory, that starts after its own local
// header, else at the end of the archive. A member's local header and data
// lie before it in any archive a tool wrote. Holds one offset per member.
class MemberRegions {
 public:
  MemberRegions(const std::vector<MemberRecord>& members, std::uint64_t directory_offset,
                std::uint64_t archive_size);
  // The end of the region of the member whose local header starts at
  // `local_header_offset`.
  std::uint64_t LimitOf(std::uint64_t local_header_offset) const;

 private:
  std::vector<std::uint64_t> offsets_;  // of the local headers, sorted
  std::uint64_t directory_offset_;
  std::uint64_t archive_size_;
};

inline constexpr std::size_t kNoMember = static_cast<std::size_t>(-1);

// The index of a member whose local header starts inside the local header or
// data of another (by the central directory's offsets and compressed sizes:
// each member takes at least its header's fixed part and its data), or
// kNoMember. Archivers write members one after another, so only a crafted
// archive has one.
std::size_t FindOverlappingMember(const std::vector<MemberRecord>& members);

// Reads the local header of `member`, applies its fields to `member` and
// returns the offset where the member's data begins.
std::uint64_t ReadLocalHeader(ByteSource& source, MemberRecord& member);

}  // namespace unzip

#endif  // UNZIP_ZIP_RECORDS_H_
