#include "unzip/zip_records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/errors.h"

namespace unzip {

namespace {

constexpr std::uint32_t kEndRecordSignature = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kZip64EndRecordSignature = 0x06064b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kSize32Escape = 0xFFFFFFFF;

constexpr std::size_t kEndRecordSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EndRecordSize = 56;
constexpr std::size_t kCentralHeaderSize = 46;
// The central directory is read in chunks of this size rather than three
// small reads per header.
constexpr std::size_t kDirectoryChunk = 64 * 1024;

std::uint16_t U16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t U32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t U64(const unsigned char* p) {
  return static_cast<std::uint64_t>(U32(p)) | (static_cast<std::uint64_t>(U32(p + 4)) << 32);
}
const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

common::EZipError Corrupt(const std::string& archive_path) {
  return common::EZipError(common::Format("Corrupt ZIP file %s.", {archive_path}));
}

void CheckOffset(std::uint64_t offset) {
  if (offset > kMaxOffset) {
    throw common::EZipError(common::Format(
        "Position/offset %d is larger than maximum supported %d.", {offset, kMaxOffset}));
  }
}

// Reads forward through the source in large chunks.
class SequentialReader {
 public:
  SequentialReader(ByteSource& source, std::uint64_t position)
      : source_(source), position_(position) {}

  // The next `size` bytes, valid until the next call; EReadError when the
  // source ends first.
  const unsigned char* Take(std::size_t size) {
    if (position_ < start_ || position_ + size > start_ + buffer_.size()) Fill(size);
    const unsigned char* p = Bytes(buffer_) + (position_ - start_);
    position_ += size;
    return p;
  }
  void Skip(std::uint64_t size) { position_ += size; }

 private:
  void Fill(std::size_t size) {
    buffer_.resize(std::max(size, kDirectoryChunk));
    const std::size_t got = source_.ReadAt(position_, buffer_.data(), buffer_.size());
    buffer_.resize(got);
    start_ = position_;
    if (got < size) throw common::EReadError();
  }

  ByteSource& source_;
  std::uint64_t position_;
  std::uint64_t start_ = 0;
  std::string buffer_;
};

struct DirectoryLocation {
  std::uint64_t offset;  // of the first header
  std::uint64_t count;   // of headers
};

// Offset of the accepted end record, the one nearest the end of the file
// whose comment fits in the file.
std::uint64_t FindEndRecord(ByteSource& source, const std::string& archive_path) {
  const std::uint64_t size = source.Size();
  if (size < kEndRecordSize) throw Corrupt(archive_path);
  unsigned char tail[kEndRecordSize];
  ReadExactly(source, size - kEndRecordSize, tail, kEndRecordSize);
  if (U32(tail) == kEndRecordSignature && U16(tail + 20) == 0) return size - kEndRecordSize;

  const std::uint64_t window_size = std::min(size, kEndRecordWindow);
  const std::uint64_t window_start = size - window_size;
  std::string window(window_size, '\0');
  ReadExactly(source, window_start, window.data(), window.size());
  const unsigned char* w = Bytes(window);
  // An end record at offset 0 (an archive without members) is accepted.
  for (std::uint64_t p = window_size - kEndRecordSize + 1; p-- > 0;) {
    if (U32(w + p) != kEndRecordSignature) continue;
    if (p + kEndRecordSize + U16(w + p + 20) <= window_size) return window_start + p;
  }
  throw Corrupt(archive_path);
}

// Walks the extra fields of `extra`, calling `on_zip64` with the data of each
// ZIP64 field, cut to what the extra block holds.
template <typename OnZip64>
void WalkExtraFields(const unsigned char* extra, std::size_t size, OnZip64 on_zip64) {
  std::size_t pos = 0;
  while (pos + 4 <= size) {
    const std::uint16_t id = U16(extra + pos);
    const std::size_t data_size = U16(extra + pos + 2);
    pos += 4;
    const std::size_t available = std::min(data_size, size - pos);
    if (id == kZip64ExtraId) on_zip64(extra + pos, available);
    pos += data_size;
  }
}

// Where the central directory starts and how many headers it holds: from
// the end record, or from the ZIP64 end record where a locator points to
// one.
DirectoryLocation LocateCentralDirectory(ByteSource& source, const std::string& archive_path) {
  const std::uint64_t end_offset = FindEndRecord(source, archive_path);
  unsigned char end[kEndRecordSize];
  ReadExactly(source, end_offset, end, kEndRecordSize);

  DirectoryLocation where{U32(end + 16), U16(end + 8)};
  std::uint64_t total = U16(end + 10);

  if (end_offset >= kZip64LocatorSize) {
    unsigned char locator[kZip64LocatorSize];
    ReadExactly(source, end_offset - kZip64LocatorSize, locator, kZip64LocatorSize);
    if (U32(locator) == kZip64LocatorSignature) {
      const std::uint64_t record_offset = U64(locator + 8);
      CheckOffset(record_offset);
      unsigned char record[kZip64EndRecordSize];
      ReadExactly(source, record_offset, record, kZip64EndRecordSize);
      if (U32(record) != kZip64EndRecordSignature) throw Corrupt(archive_path);
      const std::uint64_t offset64 = U64(record + 48);
      if (offset64 != 0) {
        CheckOffset(offset64);
        where.offset = offset64;
      }
      if (U64(record + 24) != 0) {
        where.count = U64(record + 24);
        total = U64(record + 32);
      }
    }
  }
  if (where.count != total) {
    throw common::EZipError("A central directory split over multiple disks is unsupported.");
  }
  if (where.count > kMaxEntries) {
    throw common::EZipError(common::Format("Encountered %d file entries; maximum supported is %d.",
                                           {where.count, kMaxEntries}));
  }
  return where;
}

// The next central directory header of `reader`, with its name and the
// values of its ZIP64 field; the comment is skipped.
MemberRecord ParseCentralHeader(SequentialReader& reader, const std::string& archive_path) {
  const unsigned char* h = reader.Take(kCentralHeaderSize);
  if (U32(h) != kCentralHeaderSignature) throw Corrupt(archive_path);
  MemberRecord m;
  m.host = h[5];
  m.flags = U16(h + 8);
  m.dos_time = U16(h + 12);
  m.dos_date = U16(h + 14);
  m.crc32 = U32(h + 16);
  m.compressed_size = U32(h + 20);
  m.uncompressed_size = U32(h + 24);
  const std::size_t name_size = U16(h + 28);
  const std::size_t extra_size = U16(h + 30);
  const std::size_t comment_size = U16(h + 32);
  const std::uint32_t external = U32(h + 38);
  m.attributes = (m.host == kHostUnix || m.host == kHostOsX) ? external >> 16 : external;
  m.local_header_offset = U32(h + 42);

  const unsigned char* name = reader.Take(name_size);
  m.name.assign(reinterpret_cast<const char*>(name), name_size);
  const unsigned char* extra = reader.Take(extra_size);
  // The ZIP64 field holds only the values whose 32-bit field is escaped,
  // in this order.
  const bool want_size = m.uncompressed_size == kSize32Escape;
  const bool want_compressed = m.compressed_size == kSize32Escape;
  const bool want_offset = m.local_header_offset == kSize32Escape;
  WalkExtraFields(extra, extra_size, [&](const unsigned char* data, std::size_t size) {
    std::size_t pos = 0;
    const auto next = [&](bool wanted, std::uint64_t& field) {
      if (!wanted || pos + 8 > size) return;
      field = U64(data + pos);
      pos += 8;
    };
    next(want_size, m.uncompressed_size);
    next(want_compressed, m.compressed_size);
    next(want_offset, m.local_header_offset);
  });
  CheckOffset(m.local_header_offset);
  reader.Skip(comment_size);
  return m;
}

}  // namespace

std::vector<MemberRecord> ReadCentralDirectory(ByteSource& source, const std::string& archive_path,
                                               std::uint64_t* directory_offset) {
  const DirectoryLocation where = LocateCentralDirectory(source, archive_path);
  if (directory_offset != nullptr) *directory_offset = where.offset;
  std::vector<MemberRecord> members;
  // Never trust the count for the allocation: each header takes 46 bytes.
  members.reserve(
      static_cast<std::size_t>(std::min(where.count, source.Size() / kCentralHeaderSize)));
  SequentialReader reader(source, where.offset);
  for (std::uint64_t i = 0; i < where.count; ++i) {
    members.push_back(ParseCentralHeader(reader, archive_path));
  }
  return members;
}

// The offsets are sorted once; each member then finds the next region by a
// binary search.
MemberRegions::MemberRegions(const std::vector<MemberRecord>& members,
                             std::uint64_t directory_offset, std::uint64_t archive_size)
    : directory_offset_(directory_offset), archive_size_(archive_size) {
  offsets_.reserve(members.size());
  for (const MemberRecord& m : members) offsets_.push_back(m.local_header_offset);
  std::sort(offsets_.begin(), offsets_.end());
}

std::uint64_t MemberRegions::LimitOf(std::uint64_t local_header_offset) const {
  std::uint64_t limit = archive_size_;
  const auto next = std::upper_bound(offsets_.begin(), offsets_.end(), local_header_offset);
  if (next != offsets_.end()) limit = std::min(limit, *next);
  if (directory_offset_ > local_header_offset) limit = std::min(limit, directory_offset_);
  return limit;
}

std::size_t FindOverlappingMember(const std::vector<MemberRecord>& members) {
  std::vector<std::size_t> order(members.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Stable: of two members at one offset, the later in the directory is refused.
  std::stable_sort(order.begin(), order.end(), [&members](std::size_t a, std::size_t b) {
    return members[a].local_header_offset < members[b].local_header_offset;
  });
  std::uint64_t end = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    const MemberRecord& m = members[order[i]];
    if (i != 0 && m.local_header_offset < end) return order[i];
    // Offsets are at most 2^63 - 1; a compressed size may be anything.
    const std::uint64_t room = UINT64_MAX - m.local_header_offset - kLocalHeaderSize;
    end = m.local_header_offset + kLocalHeaderSize + std::min(m.compressed_size, room);
  }
  return kNoMember;
}

std::uint64_t ReadLocalHeader(ByteSource& source, MemberRecord& member) {
  // One read usually covers the header, its name and a typical extra field.
  std::string header(kLocalHeaderSize + member.name.size() + 64, '\0');
  const std::size_t got = source.ReadAt(member.local_header_offset, header.data(), header.size());
  if (got < kLocalHeaderSize) throw common::EReadError();
  const unsigned char* h = Bytes(header);
  const std::uint16_t flags = U16(h + 6);
  const std::uint16_t method = U16(h + 8);
  const std::uint16_t dos_time = U16(h + 10);
  const std::uint16_t dos_date = U16(h + 12);
  const std::uint32_t crc = U32(h + 14);
  const std::uint32_t compressed32 = U32(h + 18);
  const std::uint32_t uncompressed32 = U32(h + 22);
  const std::size_t name_size = U16(h + 26);
  const std::size_t extra_size = U16(h + 28);
  const std::size_t needed = kLocalHeaderSize + name_size + extra_size;
  if (got < needed) {
    header.resize(needed);
    ReadExactly(source, member.local_header_offset + got, header.data() + got, needed - got);
  }
  h = Bytes(header);

  std::uint64_t compressed64 = 0;
  std::uint64_t uncompressed64 = 0;
  if (extra_size >= 4) {
    // The local ZIP64 field always holds both sizes.
    WalkExtraFields(h + kLocalHeaderSize + name_size, extra_size,
                    [&](const unsigned char* data, std::size_t size) {
                      if (size >= 8) uncompressed64 = U64(data);
                      if (size >= 16) compressed64 = U64(data + 8);
                    });
  }

  member.name.assign(header, kLocalHeaderSize, name_size);
  member.flags = flags;
  member.method = method;
  member.dos_time = dos_time;
  member.dos_date = dos_date;
  if (crc != 0) member.crc32 = crc;
  member.uncompressed_size = uncompressed64 != 0 ? uncompressed64 : uncompressed32;
  // With a data descriptor (flag bit 3) the local sizes are zero and only the
  // central directory knows the stored size; copying nothing would install
  // an empty file in place of the member.
  const bool sizes_in_descriptor = (flags & kFlagDataDescriptor) != 0 && compressed32 == 0;
  if (method == kMethodStored && !sizes_in_descriptor) {
    member.compressed_size =
        compressed32 == 0 ? 0 : (compressed64 != 0 ? compressed64 : compressed32);
  }
  return member.local_header_offset + needed;
}

}  // namespace unzip
