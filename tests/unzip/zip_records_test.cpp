/*
 * Checks the reader of ZIP structures against archives built in memory, so that offsets, sizes and
 * damaged fields are chosen by the test. Most tests describe an archive, turn it into bytes with
 * BuildZip and run ReadCentralDirectory over them; some go on to ReadLocalHeader, which takes a
 * record from the directory pass, updates it in place and returns where the member's data starts.
 * The expected offsets come from fixed record sizes: 30 bytes for a local header and 46 for a
 * central one, each followed by its name and extra field, and 22 for the end record.
 */
#include "unzip/zip_records.h"

#include <gtest/gtest.h>

#include "support/error_checks.h"
#include "support/zip_builder.h"

namespace {

using namespace testing_support;
using unzip::MemberRecord;
using unzip::MemoryByteSource;
using unzip::ReadCentralDirectory;
using unzip::ReadLocalHeader;

std::vector<MemberRecord> Read(const std::string& bytes) {
  MemoryByteSource source(bytes);
  return ReadCentralDirectory(source, "mem.zip");
}

// Member "a" is deflated and "dir/b" stored, since FileMember deflates unless it is given method
// 0.
ZipArchive TwoMembers() {
  ZipArchive a;
  a.members = {FileMember("a", "alpha"), FileMember("dir/b", "beta", 0)};
  return a;
}

TEST(ZipRecords, FindsTheEndRecordWithCommentsAndTrailingBytes) {
  struct Case {
    std::string what, comment, trailing;
  };
  // The fake record fills the last 22 bytes, yet its length field 0xffff asks for 65535 comment
  // bytes that are not there, so the search has to go on to the real one. In the last case the
  // record starts 22 + 65535 + 129 = 65686 bytes from the end, the farthest position still found.
  const std::vector<Case> cases = {
      {"no comment", "", ""},
      {"comment", "a comment", ""},
      {"largest comment", std::string(65535, 'c'), ""},
      {"trailing bytes", "", "trailing junk"},
      {"comment holding a fake end record whose comment runs past the end",
       std::string("PK\x05\x06", 4) + std::string(16, '\0') + "\xff\xff", ""},
      {"end record just inside the window", std::string(65535, 'c'), std::string(129, 't')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipArchive a = TwoMembers();
    a.comment = c.comment;
    a.trailing = c.trailing;
    const auto members = Read(BuildZip(a));
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, "a");
    EXPECT_EQ(members[1].name, "dir/b");
  }
}

TEST(ZipRecords, TheEndRecordNearestTheEndIsTakenWhenAnEarlierOneWouldDo) {
  // A stored member that is itself a ZIP: its end record, earlier in the
  // file, is a candidate whose comment fits too. With a comment of its own
  // the outer end record is not in the last 22 bytes, so the search decides.
  ZipArchive inner;
  inner.members = {FileMember("inner.txt", "inner", 0)};
  for (const std::string& comment : {std::string(), std::string("outer comment")}) {
    SCOPED_TRACE(comment);
    ZipArchive outer;
    outer.members = {FileMember("inner.zip", BuildZip(inner), 0)};
    outer.comment = comment;
    const auto members = Read(BuildZip(outer));
    ASSERT_EQ(members.size(), 1u);
    // The inner record would also yield one member, so only the name tells which was taken:
    // "inner.txt" or "inner.zip".
    EXPECT_EQ(members[0].name, "inner.zip");
  }
}

TEST(ZipRecords, AnEndRecordBeyondTheWindowIsNotFound) {
  ZipArchive a = TwoMembers();
  a.comment = std::string(65535, 'c');
  a.trailing = std::string(130, 't');  // record starts 65,687 bytes from the end
  ExpectError([&] { Read(BuildZip(a)); }, "EZipError", "Corrupt ZIP file mem.zip.");
}

TEST(ZipRecords, AnEndRecordAloneAtOffsetZeroIsAnEmptyArchive) {
  // With no members the 22-byte end record is the whole file: the search must accept offset 0, and
  // zero entries are a valid result, not an error.
  EXPECT_TRUE(Read(BuildZip(ZipArchive{})).empty());
}

TEST(ZipRecords, CentralHeadersGiveHostAttributesAndSizes) {
  ZipArchive a;
  ZipMember unix_member = FileMember("u", "unix");
  unix_member.external_attributes = UnixAttributes(0100755) | 0x20;
  ZipMember dos_member = FileMember("d", "dos");
  dos_member.host = 0;
  dos_member.external_attributes = 0x21;
  ZipMember osx_member = FileMember("o", "osx");
  osx_member.host = 19;
  osx_member.external_attributes = UnixAttributes(040700);
  a.members = {unix_member, dos_member, osx_member};
  const auto members = Read(BuildZip(a));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].host, 3);
  EXPECT_EQ(members[0].attributes, 0100755u);  // upper 16 bits only
  // Host 0 keeps the low bits, so 0x21 comes back unchanged, while hosts 3 and 19 give the Unix
  // mode from the upper half.
  EXPECT_EQ(members[1].host, 0);
  EXPECT_EQ(members[1].attributes, 0x21u);
  EXPECT_EQ(members[2].attributes, 040700u);
  EXPECT_EQ(members[0].crc32, Crc32("unix"));
  EXPECT_EQ(members[0].uncompressed_size, 4u);
}

TEST(ZipRecords, Zip64FieldsReplaceTheEscapedValues) {
  ZipArchive a;
  ZipMember m = FileMember("big", std::string(1000, 'z'), 0);
  m.zip64 = true;
  m.central_extra = std::string("\x99\x99\x02\x00xy", 6);  // another field, skipped
  a.members = {FileMember("first", "1"), m};
  a.zip64_end = true;
  const std::string bytes = BuildZip(a);
  MemoryByteSource source(bytes);
  auto members = ReadCentralDirectory(source, "mem.zip");
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].uncompressed_size, 1000u);
  EXPECT_EQ(members[1].compressed_size, 1000u);
  // The member before it takes a 30-byte header, the 5 bytes of "first" and its deflated data.
  EXPECT_EQ(members[1].local_header_offset, 30 + 5 + RawDeflate("1").size());
  // The record must not be const here, because the local header's values are written over those of
  // the directory.
  const std::uint64_t data = ReadLocalHeader(source, members[1]);
  EXPECT_EQ(members[1].compressed_size, 1000u);  // from the local ZIP64 field
  EXPECT_EQ(bytes.substr(data, 1000), std::string(1000, 'z'));
}

TEST(ZipRecords, ExtraFieldsRunningPastTheirEndAreCutSafely) {
  // In each block a declared length or the field header itself goes beyond the bytes present: the
  // first claims 0x18 = 24 bytes and has one.
  const std::vector<std::string> extras = {
      std::string("\x01\x00\x18\x00\x05", 5),          // ZIP64 field longer than the block
      std::string("\x55\x54\xff\xff", 4),              // other field claiming 65535 bytes
      std::string("\x01", 1),                          // not even a field header
      std::string("\x01\x00\x08\x00\x01\x02\x03", 7),  // ZIP64 field cut inside a value
  };
  for (const std::string& extra : extras) {
    SCOPED_TRACE(extra.size());
    ZipArchive a;
    ZipMember m = FileMember("m", "content");
    m.central_extra = extra;
    m.local_extra = extra;
    a.members = {m, FileMember("next", "n")};
    const std::string bytes = BuildZip(a);
    MemoryByteSource source(bytes);
    auto members = ReadCentralDirectory(source, "mem.zip");
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[1].name, "next");
    EXPECT_EQ(members[0].uncompressed_size, 7u);
    const std::uint64_t data = ReadLocalHeader(source, members[0]);
    // The member starts at offset 0 with a one-byte name, so its data follows the whole extra
    // block however malformed that is: 30 + 1 + 5 = 36 for the first case.
    EXPECT_EQ(data, 30 + 1 + extra.size());
  }
}

TEST(ZipRecords, EachMembersDataEndsWhereTheNextRegionOfTheArchiveBegins) {
  // Stored members of 32, 33 and 34 bytes: local headers at 0, 32 and 65,
  // the central directory (3 x 47 bytes) at 99, the end record at 240, 262
  // bytes in all.
  const auto three = [] {
    ZipArchive a;
    a.members = {FileMember("a", "1", 0), FileMember("b", "22", 0), FileMember("c", "333", 0)};
    return a;
  };
  struct Case {
    std::string what;
    ZipArchive archive;
    std::vector<std::uint64_t> limits;  // in central directory order
  };
  std::vector<Case> cases;
  cases.push_back({"members in file order", three(), {32, 65, 99}});
  {
    ZipArchive a = three();
    a.central_order = {2, 0, 1};
    cases.push_back({"directory order differing from file order", a, {99, 32, 65}});
  }
  {
    ZipArchive a = three();
    a.leading = "#!stub\n";  // offsets as recorded include it
    cases.push_back({"bytes before the first member", a, {39, 72, 106}});
  }
  {
    ZipArchive a = three();
    a.members[2].after_end = true;  // at 228, after the directory and end record
    cases.push_back({"a member after the end record ends with the file", a, {32, 65, 262}});
  }
  {
    ZipArchive a = three();
    // Both entries now point at 0, so the next distinct start is 65, where "c" lies; an entry must
    // not be limited by its own offset.
    a.members[1].local_offset = 0;
    cases.push_back({"two entries at one offset both end at the next", a, {65, 65, 99}});
  }
  {
    ZipArchive a = three();
    // No region starts after 1000, so the limit falls back to the archive's size, 262.
    a.members[0].local_offset = 1000;
    cases.push_back({"an offset past the end of the file", a, {262, 65, 99}});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryByteSource source(BuildZip(c.archive));
    std::uint64_t directory_offset = 0;
    const auto members = ReadCentralDirectory(source, "mem.zip", &directory_offset);
    // The directory's offset is needed as well as the members: it bounds the last member before
    // it, as 99 does for "c" in the first case.
    const unzip::MemberRegions regions(members, directory_offset, source.Size());
    ASSERT_EQ(members.size(), c.limits.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(regions.LimitOf(members[i].local_header_offset), c.limits[i]) << members[i].name;
    }
  }
}

TEST(ZipRecords, TheLocalHeaderReplacesNameFlagsMethodDateAndNonZeroCrc) {
  ZipArchive a;
  ZipMember m = FileMember("central", "data", 0);
  // The local values are made to differ from the central ones, so each expectation shows which
  // header won.
  m.local_name = "local";
  m.local_flags = 0x0800;
  m.dos_date = 0x5021;
  m.local_crc = 0;  // zero: the central value stays
  ZipMember n = FileMember("n", "data", 0);
  n.local_crc = 0xDEADBEEF;
  n.local_compressed_size = 0;  // stored: copies nothing
  a.members = {m, n};
  MemoryByteSource source(BuildZip(a));
  auto members = ReadCentralDirectory(source, "mem.zip");
  ReadLocalHeader(source, members[0]);
  EXPECT_EQ(members[0].name, "local");
  EXPECT_EQ(members[0].flags, 0x0800);
  EXPECT_EQ(members[0].method, 0);
  EXPECT_EQ(members[0].dos_date, 0x5021);
  EXPECT_EQ(members[0].crc32, Crc32("data"));
  ReadLocalHeader(source, members[1]);
  EXPECT_EQ(members[1].crc32, 0xDEADBEEFu);
  // Unlike a zero CRC, a zero compressed size in the local header does replace the central value.
  EXPECT_EQ(members[1].compressed_size, 0u);
}

TEST(ZipRecords, EveryTruncationOfAnArchiveFailsCleanly) {
  // Whatever the cut, the reader raises one of its errors; never reads
  // outside the bytes (checked under the sanitizers).
  ZipArchive a = TwoMembers();
  // The one-byte comment adds a special last cut: the end record is then whole but announces a
  // byte that is missing, which must also fail.
  a.comment = "c";
  const std::string bytes = BuildZip(a);
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    MemoryByteSource source(bytes.substr(0, cut));
    bool failed = false;
    try {
      auto members = ReadCentralDirectory(source, "mem.zip");
      // Local headers are read too, so a cut that the directory pass let through could still be
      // caught here; member data is not decoded.
      for (auto& m : members) ReadLocalHeader(source, m);
    } catch (const common::Exception& e) {
      failed = true;
      EXPECT_TRUE(e.ClassName() == "EZipError" || e.ClassName() == "EReadError") << e.ClassName();
    }
    EXPECT_TRUE(failed) << "a cut archive was read without an error";
  }
}

}  // namespace
