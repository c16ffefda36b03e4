/*
 * Serialises a description of a ZIP archive into a byte string. BuildRawZip walks the members
 * once, growing the local records in `out` and the directory records in `central` side by side,
 * then appends the directory and the closing records. A field override replaces just the value it
 * names, while the other values are still computed from the real content.
 */
#include "reliability/raw_zip.h"

#include <zlib.h>

#include <stdexcept>

namespace reliability {

// Keeps the low 16 bits and drops the rest without notice: 0x12345 becomes the bytes 45 23 in
// hexadecimal.
std::string Le16(std::uint32_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

std::string Le32(std::uint32_t v) { return Le16(v & 0xFFFF) + Le16(v >> 16); }

std::string Le64(std::uint64_t v) {
  return Le32(static_cast<std::uint32_t>(v)) + Le32(static_cast<std::uint32_t>(v >> 32));
}

std::string ExtraField(std::uint16_t id, const std::string& data) {
  return Le16(id) + Le16(static_cast<std::uint32_t>(data.size())) + data;
}

std::string Deflate(const std::string& plain) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // The buffer is sized for the worst case up front, so a single deflate call with Z_FINISH can
  // take the whole input; a result other than Z_STREAM_END is an error.
  std::string out(deflateBound(&z, plain.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  z.avail_in = static_cast<uInt>(plain.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Checked after deflateEnd, so the zlib state is freed on the throwing path too.
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::uint32_t Crc32(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

std::string BuildRawZip(const RawArchive& archive) {
  std::string out;
  std::string central;
  for (const RawMember& m : archive.members) {
    const std::string data =
        m.stored_data ? *m.stored_data : (m.method == 8 ? Deflate(m.content) : m.content);
    const std::uint32_t crc = m.crc ? *m.crc : Crc32(m.content);
    // Taken before this member is appended, so it is where its local header starts. A stored first
    // member with name "a", content "hi" and no extra field takes 30 + 1 + 2 bytes, which puts the
    // second at 33.
    const std::uint32_t offset =
        m.local_header_offset ? *m.local_header_offset : static_cast<std::uint32_t>(out.size());
    const std::uint32_t csize =
        m.compressed_size ? *m.compressed_size : static_cast<std::uint32_t>(data.size());
    const auto usize = static_cast<std::uint32_t>(m.content.size());
    const auto name_len = static_cast<std::uint32_t>(m.name.size());
    out += Le32(0x04034b50) + Le16(20) + Le16(m.flags) + Le16(m.method) + Le16(m.dos_time) +
           Le16(m.dos_date) + Le32(crc) + Le32(csize) + Le32(usize) + Le16(name_len) +
           Le16(static_cast<std::uint32_t>(m.local_extra.size())) + m.name + m.local_extra + data;
    central += Le32(0x02014b50) + Le16(m.made_by) + Le16(20) + Le16(m.flags) + Le16(m.method) +
               Le16(m.dos_time) + Le16(m.dos_date) + Le32(crc) + Le32(csize) + Le32(usize) +
               Le16(name_len) + Le16(static_cast<std::uint32_t>(m.central_extra.size())) + Le16(0) +
               Le16(0) + Le16(0) + Le32(m.attributes) + Le32(offset) + m.name + m.central_extra;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  if (archive.zip64_locator_offset) {
    out += Le32(0x07064b50) + Le32(0) + Le64(*archive.zip64_locator_offset) + Le32(1);
  }
  const std::uint32_t entries =
      archive.entries ? *archive.entries : static_cast<std::uint32_t>(archive.members.size());
  out += Le32(0x06054b50) + Le16(0) + Le16(0) + Le16(entries) + Le16(entries) +
         Le32(static_cast<std::uint32_t>(central.size())) +
         Le32(archive.central_offset ? *archive.central_offset : central_offset) +
         Le16(static_cast<std::uint32_t>(archive.comment.size())) + archive.comment;
  return out;
}

}  // namespace reliability
