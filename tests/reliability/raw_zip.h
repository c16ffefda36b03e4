// Byte-level ZIP records for crafted archives: every field settable, nothing
// checked, so a test can build exactly the broken structure it needs.
// Little-endian, laid out as the ZIP format describes.
#ifndef RELIABILITY_RAW_ZIP_H_
#define RELIABILITY_RAW_ZIP_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace reliability {

inline constexpr std::uint32_t kUnixFile = 0100644u << 16;
inline constexpr std::uint32_t kUnixDir = 0040755u << 16;
inline constexpr std::uint32_t kUnixLink = 0120777u << 16;

struct RawMember {
  std::string name = {};
  std::string content = {};  // the plain bytes
  std::uint16_t method = 0;  // 0 stored, 8 deflated (content is compressed here)
  std::uint16_t flags = 0;
  std::uint16_t made_by = (3 << 8) | 20;  // host 3, Unix
  std::uint32_t attributes = kUnixFile;
  std::uint16_t dos_time = 0;
  std::uint16_t dos_date = (44 << 9) | (1 << 5) | 1;  // 1 January 2024
  std::string local_extra = {};
  std::string central_extra = {};
  // Overrides of what the writer would put in the records.
  std::optional<std::string> stored_data = std::nullopt;  // the bytes after the local header
  std::optional<std::uint32_t> crc = std::nullopt;
  std::optional<std::uint32_t> local_header_offset = std::nullopt;
  std::optional<std::uint32_t> compressed_size = std::nullopt;
};

struct RawArchive {
  std::vector<RawMember> members;
  std::optional<std::uint16_t> entries = std::nullopt;  // both entry counts of the end record
  std::optional<std::uint32_t> central_offset = std::nullopt;
  std::string comment = {};
  // Written just before the end record: a ZIP64 locator with this offset.
  std::optional<std::uint64_t> zip64_locator_offset = std::nullopt;
};

std::string Le16(std::uint32_t v);
std::string Le32(std::uint32_t v);
std::string Le64(std::uint64_t v);
// An extra field: header ID, data size, data.
std::string ExtraField(std::uint16_t id, const std::string& data);
// Raw deflate (no zlib header) of `plain`.
std::string Deflate(const std::string& plain);
std::uint32_t Crc32(const std::string& data);

// Local headers and data, central directory, optional ZIP64 locator, end record.
std::string BuildRawZip(const RawArchive& archive);

}  // namespace reliability

#endif  // RELIABILITY_RAW_ZIP_H_
