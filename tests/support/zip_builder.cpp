/*
 * Turns a ZipArchive description into the bytes of a ZIP file, field by field. BuildZip settles
 * each member's data through DataOf, then writes the local headers with that data, the central
 * directory and the end records. An override of a size, offset or count replaces just the recorded
 * value; the layout still follows the bytes really written. SharedPayloadArchive builds on this by
 * computing overrides and data from the exact size of the headers that WriteLocal emits.
 */
#include "support/zip_builder.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace testing_support {

namespace {

// Writes the low byte first and drops bits above the sixteenth: 0x12345 becomes 45 23. The wider
// writers are built on this, low half first.
void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Put64(std::string& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}

// A set `data` wins even when it is empty; SharedPayloadArchive relies on this for members with no
// bytes of their own.
std::string DataOf(const ZipMember& m) {
  if (m.data) return *m.data;
  return m.method == 8 ? RawDeflate(m.content) : m.content;
}

// Where a local override exists it wins over the value shared with the central header, which wins
// over the real one. The ZIP64 field holds the real sizes, uncompressed before compressed,
// whatever the overrides say.
void WriteLocal(std::string& out, const ZipMember& m, const std::string& data) {
  const std::string name = m.local_name.value_or(m.name);
  std::string extra;
  if (m.zip64) {
    Put16(extra, 0x0001);
    Put16(extra, 16);
    Put64(extra, m.content.size());
    Put64(extra, data.size());
  }
  extra += m.local_extra;
  Put32(out, 0x04034b50);
  Put16(out, m.zip64 ? 45 : 20);
  Put16(out, m.local_flags.value_or(m.flags));
  Put16(out, m.method);
  Put16(out, m.dos_time);
  Put16(out, m.dos_date);
  Put32(out, m.local_crc.value_or(m.crc.value_or(Crc32(m.content))));
  Put32(out, m.local_compressed_size.value_or(m.compressed_size.value_or(
                 m.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(data.size()))));
  Put32(out, m.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(m.content.size()));
  Put16(out, static_cast<std::uint32_t>(name.size()));
  // An override changes the recorded length alone, not the extra bytes written, and so moves the
  // place where a reader looks for the data.
  Put16(out, m.local_extra_length.value_or(static_cast<std::uint16_t>(extra.size())));
  out += name;
  out += extra;
  out += data;
}

void WriteCentral(std::string& out, const ZipMember& m, const std::string& data,
                  std::uint64_t offset) {
  std::string extra;
  if (m.zip64) {
    Put16(extra, 0x0001);
    Put16(extra, 24);
    Put64(extra, m.content.size());
    Put64(extra, data.size());
    Put64(extra, offset);
  }
  extra += m.central_extra;
  Put32(out, m.central_signature.value_or(0x02014b50));
  Put16(out, (static_cast<std::uint32_t>(m.host) << 8) | m.made_by_version);
  Put16(out, m.zip64 ? 45 : 20);
  Put16(out, m.flags);
  Put16(out, m.method);
  Put16(out, m.dos_time);
  Put16(out, m.dos_date);
  Put32(out, m.crc.value_or(Crc32(m.content)));
  Put32(out,
        m.compressed_size.value_or(m.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(data.size())));
  Put32(out, m.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(m.content.size()));
  Put16(out, static_cast<std::uint32_t>(m.name.size()));
  Put16(out, static_cast<std::uint32_t>(extra.size()));
  Put16(out, static_cast<std::uint32_t>(m.comment.size()));
  Put16(out, 0);  // disk number start
  Put16(out, 0);  // internal attributes
  Put32(out, m.external_attributes);
  Put32(out, m.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
  out += m.name;
  out += extra;
  out += m.comment;
}

}  // namespace

// Each member's data is made once, so the headers and both directory passes agree on sizes. Take a
// stored one-byte member "a" and an after_end member "b" of the same kind, with no extras or
// comments: the directory starts at 30 + 1 + 1 = 32, takes 2 * 47 bytes and is followed by a
// 22-byte end record, so "b" lands at 148.
std::string BuildZip(const ZipArchive& a) {
  std::string out = a.leading;
  std::vector<std::string> data;
  std::vector<std::uint64_t> offsets(a.members.size());
  for (const ZipMember& m : a.members) data.push_back(DataOf(m));
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (a.members[i].after_end) continue;
    offsets[i] = out.size();
    WriteLocal(out, a.members[i], data[i]);
  }
  // Members after the end record: their offsets are known once the
  // directory's size is, so the directory is built twice.
  std::string after;
  const auto build_directory = [&](std::uint64_t start) {
    std::string dir;
    std::vector<std::size_t> order = a.central_order;
    if (order.empty()) {
      for (std::size_t i = 0; i < a.members.size(); ++i) order.push_back(i);
    }
    for (const std::size_t i : order) {
      WriteCentral(dir, a.members[i], data[i], a.members[i].local_offset.value_or(offsets[i]));
    }
    std::string end;
    // Counts directory entries, not members: central_order may leave a member out or list it
    // twice.
    const std::uint64_t count = order.size();
    if (a.zip64_end) {
      const std::uint64_t record = start + dir.size();
      Put32(end, 0x06064b50);
      // The record's size without its signature and this field: 2 + 2 + 4 + 4 + 4 * 8 = 44.
      Put64(end, 44);
      Put16(end, 45);
      Put16(end, 45);
      Put32(end, 0);
      Put32(end, 0);
      Put64(end, a.zip64_entries_this_disk.value_or(count));
      Put64(end, a.zip64_total_entries.value_or(count));
      Put64(end, dir.size());
      Put64(end, a.zip64_directory_offset.value_or(start));
      Put32(end, 0x07064b50);
      Put32(end, 0);
      Put64(end, a.locator_offset.value_or(record));
      Put32(end, 1);
    } else if (a.lone_locator_offset) {
      Put32(end, 0x07064b50);
      Put32(end, 0);
      Put64(end, *a.lone_locator_offset);
      Put32(end, 1);
    }
    Put32(end, 0x06054b50);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, a.entries_this_disk.value_or(static_cast<std::uint16_t>(count)));
    Put16(end, a.total_entries.value_or(static_cast<std::uint16_t>(count)));
    Put32(end, static_cast<std::uint32_t>(dir.size()));
    Put32(end, a.directory_offset.value_or(a.zip64_end ? 0xFFFFFFFF
                                                       : static_cast<std::uint32_t>(start)));
    Put16(end, a.comment_length.value_or(static_cast<std::uint16_t>(a.comment.size())));
    end += a.comment;
    end += a.trailing;
    return dir + end;
  };
  const std::uint64_t start = out.size();
  // Just the length of this first pass is used. The offsets of after_end members are still 0 in
  // it, but offset fields have a fixed width, so the second pass comes out equally long.
  const std::uint64_t tail_start = start + build_directory(start).size();
  for (std::size_t i = 0; i < a.members.size(); ++i) {
    if (!a.members[i].after_end) continue;
    offsets[i] = tail_start + after.size();
    WriteLocal(after, a.members[i], data[i]);
  }
  return out + build_directory(start) + after;
}

std::string Le16(std::uint32_t v) {
  std::string out;
  Put16(out, v);
  return out;
}

std::string Le32(std::uint32_t v) {
  std::string out;
  Put32(out, v);
  return out;
}

std::string Le64(std::uint64_t v) {
  std::string out;
  Put64(out, v);
  return out;
}

std::string ExtraField(std::uint16_t id, const std::string& data) {
  return Le16(id) + Le16(static_cast<std::uint32_t>(data.size())) + data;
}

// Compresses in a single deflate call, so the buffer is sized up front with deflateBound, and any
// result but Z_STREAM_END throws. The stream is freed before that check, so a failed call does not
// leak it.
std::string RawDeflate(const std::string& data, int level, bool fixed_codes) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8,
                   fixed_codes ? Z_FIXED : Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int ret = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (ret != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

std::uint32_t Crc32(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Years count from 1980, with no range check: 2024-05-06 gives 44 << 9 | 5 << 5 | 6 = 0x58A6.
std::uint16_t DosDate(int year, int month, int day) {
  return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}

// Seconds are kept in steps of two: 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 0x6DAF, which reads
// back as 13:45:30.
std::uint16_t DosTime(int hour, int minute, int second) {
  return static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2));
}

// Needs a count of at least 1, as the last member owns the payload. The others start with empty
// content and data, and each case then changes what they record or hold so that their data runs
// into the owner's. The offsets assume an empty `leading`, which puts the first local header at 0.
ZipArchive SharedPayloadArchive(SharedPayload how, std::size_t count, const std::string& payload) {
  ZipArchive a;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string digits = std::to_string(i);
    // Zero-padded, 7 to "m007", because the fixed header size below counts on a four-character
    // name.
    const std::string name =
        "m" + std::string(3 - std::min<std::size_t>(3, digits.size()), '0') + digits;
    ZipMember m = FileMember(name, "", how == SharedPayload::kStoredSizes ? 0 : 8);
    m.data = "";
    a.members.push_back(m);
  }
  ZipMember& owner = a.members.back();
  owner.content = payload;
  owner.data.reset();
  const std::size_t last = count - 1;
  const std::uint32_t payload_crc = Crc32(payload);
  // Every local header here takes 30 + 4 bytes; a stored block's header 5.
  constexpr std::uint32_t kHeader = 34;
  constexpr std::uint32_t kBlock = 5;
  switch (how) {
    case SharedPayload::kLocalExtraLengths: {
      // Where the last member's data starts. With count 3 this is 102: member 0 records 102 - 34 =
      // 68 extra bytes and member 1 records 34, so both data starts land on 102.
      const std::uint32_t shared = kHeader * static_cast<std::uint32_t>(count);
      for (std::size_t i = 0; i < last; ++i) {
        a.members[i].crc = payload_crc;
        a.members[i].local_extra_length =
            static_cast<std::uint16_t>(shared - kHeader * static_cast<std::uint32_t>(i + 1));
      }
      break;
    }
    case SharedPayload::kStoredBlockChain: {
      // With count 3 the members start at 0, 39 and 78 and the last stream at 112. Member 0's
      // block then spans 112 - 39 = 73 bytes and member 1's spans 34, both ending at 112.
      const auto offset = [](std::size_t i) {
        return (kHeader + kBlock) * static_cast<std::uint32_t>(i);
      };
      const std::uint32_t shared = offset(last) + kHeader;
      for (std::size_t i = 0; i < last; ++i) {
        const std::uint32_t length = shared - offset(i + 1);
        // The zero byte opens a stored block not marked as final; its length and the complement
        // follow. Inflating therefore carries on at `shared` with the last member's own blocks.
        a.members[i].data = std::string(1, '\0') + Le16(length) + Le16(~length & 0xFFFF);
      }
      // What each member decodes to: the bytes its stored block spans, then
      // the payload. Those bytes hold the later members' local headers with
      // their CRC-32s, so these are found from the last member back, each
      // written into the bytes before the one in front of it is computed.
      std::string bytes = BuildZip(a);
      for (std::size_t i = last; i-- > 0;) {
        const std::string spanned = bytes.substr(offset(i + 1), shared - offset(i + 1));
        const std::uint32_t crc = static_cast<std::uint32_t>(
            crc32_combine(Crc32(spanned), payload_crc, static_cast<z_off_t>(payload.size())));
        a.members[i].crc = crc;
        bytes.replace(offset(i) + 14, 4, Le32(crc));  // the local header's CRC-32 field
      }
      break;
    }
    case SharedPayload::kStoredSizes: {
      // Where the central directory starts, as the payload is stored unchanged. With count 3 and
      // 10 payload bytes this is 112, so member 0 records 78 and member 1 records 44, while their
      // central headers keep size 0.
      const std::uint32_t directory =
          kHeader * static_cast<std::uint32_t>(count) + static_cast<std::uint32_t>(payload.size());
      for (std::size_t i = 0; i < last; ++i) {
        a.members[i].local_compressed_size =
            directory - kHeader * static_cast<std::uint32_t>(i + 1);
      }
      break;
    }
  }
  return a;
}

}  // namespace testing_support
