// Writes ZIP archives byte by byte so that tests can set every field,
// including the ones a well-behaved tool would never write: the one archive
// writer of the unit, reliability and end-to-end tests and the fuzz targets.
// Nothing is checked. Deflate data comes from zlib; throws
// std::runtime_error when zlib fails. No test framework here.
#ifndef SUPPORT_ZIP_BUILDER_H_
#define SUPPORT_ZIP_BUILDER_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// External attributes of common Unix members (see UnixAttributes).
inline constexpr std::uint32_t kUnixFile = 0100644u << 16;
inline constexpr std::uint32_t kUnixDir = 0040755u << 16;
inline constexpr std::uint32_t kUnixLink = 0120777u << 16;

// Every field has an initializer, so that a brace list may give only the
// first few (-Wmissing-field-initializers).
struct ZipMember {
  std::string name = {};
  std::string content = {};              // the member's bytes before compression
  std::uint16_t method = 8;              // 8: deflated by zlib; anything else: content stored as is
  std::optional<std::string> data = {};  // the stored data bytes, replacing the compressed content
  std::uint16_t flags = 0;
  std::uint8_t host = 3;                  // "version made by": the upper byte
  std::uint8_t made_by_version = 63;      // and the lower one
  std::uint32_t external_attributes = 0;  // all 32 bits (see UnixAttributes)
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = 0x21;                      // 1980-01-01
  std::optional<std::uint32_t> crc = {};              // default: CRC-32 of content (both headers)
  std::optional<std::uint32_t> local_crc = {};        // default: crc
  std::optional<std::string> local_name = {};         // default: name
  std::optional<std::uint32_t> compressed_size = {};  // both headers; default: size of data
  std::optional<std::uint32_t> local_compressed_size = {};  // default: compressed_size
  std::optional<std::uint16_t> local_flags = {};            // default: flags
  std::string central_extra = {};                           // appended after any ZIP64 field
  std::string local_extra = {};
  // The local header's extra field length; default: the size of the extra
  // bytes written (the ZIP64 field and local_extra).
  std::optional<std::uint16_t> local_extra_length = {};
  std::string comment = {};
  // Escape sizes and offset in the central header and give them in a ZIP64
  // field; escape the local sizes with a local ZIP64 field.
  bool zip64 = false;
  std::optional<std::uint32_t> central_signature = {};
  std::optional<std::uint64_t> local_offset = {};  // default: where the header is written
  // Written after the end record rather than before the central directory.
  bool after_end = false;
};

struct ZipArchive {
  std::vector<ZipMember> members = {};
  std::string leading = {};   // bytes before the first member
  std::string comment = {};   // archive comment
  std::string trailing = {};  // bytes after the comment (before after_end members)
  // Indices into `members` in central directory order; default: as listed.
  // Local headers are always written as listed.
  std::vector<std::size_t> central_order = {};
  bool zip64_end = false;                               // write a ZIP64 end record and locator
  std::optional<std::uint16_t> entries_this_disk = {};  // end record overrides
  std::optional<std::uint16_t> total_entries = {};
  std::optional<std::uint32_t> directory_offset = {};
  std::optional<std::uint16_t> comment_length = {};
  std::optional<std::uint64_t> zip64_entries_this_disk = {};  // ZIP64 end record overrides
  std::optional<std::uint64_t> zip64_total_entries = {};
  std::optional<std::uint64_t> zip64_directory_offset = {};
  std::optional<std::uint64_t> locator_offset = {};  // default: the ZIP64 end record
  // Without zip64_end: a ZIP64 locator alone, pointing here, just before the
  // end record.
  std::optional<std::uint64_t> lone_locator_offset = {};
};

std::string BuildZip(const ZipArchive& archive);

// Unix members as most tests want them: a file (deflated unless `method`
// says otherwise), a directory, a symbolic link whose data is its target.
inline ZipMember FileMember(const std::string& name, const std::string& content,
                            std::uint16_t method = 8) {
  ZipMember m;
  m.name = name;
  m.content = content;
  m.method = method;
  m.external_attributes = kUnixFile;
  return m;
}

inline ZipMember DirMember(const std::string& name) {
  ZipMember m;
  m.name = name;
  m.method = 0;
  m.external_attributes = kUnixDir;
  return m;
}

inline ZipMember LinkMember(const std::string& name, const std::string& target,
                            std::uint16_t method = 0) {
  ZipMember m;
  m.name = name;
  m.content = target;
  m.method = method;
  m.external_attributes = kUnixLink;
  return m;
}

// Crafted archives in which every member unpacks the same bytes while no
// two central entries overlap (each local header of its own, 30 + 4 bytes
// apart or more, and small recorded sizes): `count` Unix files "m000",
// "m001", ..., in file and directory order, whose data each yield
// `payload`, the last one's legitimately. How they reach it:
enum class SharedPayload {
  // The local extra field lengths of all but the last member point their
  // data start at the last member's deflate stream.
  kLocalExtraLengths,
  // Each member's deflate data begins with a stored block that holds the
  // later members' local headers and data and then goes on into the last
  // member's stream (count at most 1600, for the block's 16-bit length).
  kStoredBlockChain,
  // Stored members whose local compressed sizes run on to the central
  // directory, over the later members and the last one's stored payload.
  kStoredSizes,
};
ZipArchive SharedPayloadArchive(SharedPayload how, std::size_t count, const std::string& payload);

// Little-endian fields, and an extra field (header ID, data size, data), for
// tests that write records of their own.
std::string Le16(std::uint32_t v);
std::string Le32(std::uint32_t v);
std::string Le64(std::uint64_t v);
std::string ExtraField(std::uint16_t id, const std::string& data);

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
