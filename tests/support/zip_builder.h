// Writes ZIP archives byte by byte so that tests can set every field,
// including the ones a well-behaved tool would never write. Deflate data
// comes from zlib. Throws std::runtime_error when zlib fails.
#ifndef SUPPORT_ZIP_BUILDER_H_
#define SUPPORT_ZIP_BUILDER_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ZipMember {
  std::string name;
  std::string content;              // the member's bytes before compression
  std::uint16_t method = 8;         // 8: deflated by zlib; anything else: content stored as is
  std::optional<std::string> data;  // the stored data bytes, replacing the compressed content
  std::uint16_t flags = 0;
  std::uint8_t host = 3;
  std::uint32_t external_attributes = 0;  // all 32 bits (see UnixAttributes)
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0x21;                       // 1980-01-01
  std::optional<std::uint32_t> crc;                    // default: CRC-32 of content (both headers)
  std::optional<std::uint32_t> local_crc;              // default: crc
  std::optional<std::string> local_name;               // default: name
  std::optional<std::uint32_t> local_compressed_size;  // default: size of data
  std::optional<std::uint16_t> local_flags;            // default: flags
  std::string central_extra;                           // appended after any ZIP64 field
  std::string local_extra;
  std::string comment;
  // Escape sizes and offset in the central header and give them in a ZIP64
  // field; escape the local sizes with a local ZIP64 field.
  bool zip64 = false;
  std::optional<std::uint32_t> central_signature;
  std::optional<std::uint64_t> local_offset;  // default: where the header is written
  // Written after the end record rather than before the central directory.
  bool after_end = false;
};

struct ZipArchive {
  std::vector<ZipMember> members;
  std::string leading;     // bytes before the first member
  std::string comment;     // archive comment
  std::string trailing;    // bytes after the comment (before after_end members)
  bool zip64_end = false;  // write a ZIP64 end record and locator
  std::optional<std::uint16_t> entries_this_disk;  // end record overrides
  std::optional<std::uint16_t> total_entries;
  std::optional<std::uint32_t> directory_offset;
  std::optional<std::uint16_t> comment_length;
  std::optional<std::uint64_t> zip64_entries_this_disk;  // ZIP64 end record overrides
  std::optional<std::uint64_t> zip64_total_entries;
  std::optional<std::uint64_t> zip64_directory_offset;
  std::optional<std::uint64_t> locator_offset;  // default: the ZIP64 end record
};

std::string BuildZip(const ZipArchive& archive);

// Raw deflate (no zlib header or trailer) of `data`.
std::string RawDeflate(const std::string& data, int level = 6, bool fixed_codes = false);
std::uint32_t Crc32(const std::string& data);
// External attributes of a Unix host: the mode in the upper 16 bits.
inline std::uint32_t UnixAttributes(std::uint32_t mode) { return mode << 16; }
// A DOS date and time.
std::uint16_t DosDate(int year, int month, int day);
std::uint16_t DosTime(int hour, int minute, int second);

}  // namespace testing_support

#endif  // SUPPORT_ZIP_BUILDER_H_
