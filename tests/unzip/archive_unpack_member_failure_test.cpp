// Failures at one member: the old files stay as they were, and no file of the
// archive is left, nor a directory it made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "support/error_checks.h"
#include "support/files.h"
#include "support/zip_builder.h"
#include "unzip/archive_unpack.h"
#include "unzip/unpack_fixture.h"

namespace {

using namespace testing_support;
using unzip::UnpackArchive;
using namespace unzip_test;

// Damages the third of four members in one way per case, so two good members come before the
// failure and one after it. Each run expects the exact exception class and message, the old
// content of "four", and no other name in the output directory.
TEST_F(Unpack, AMemberFailureLeavesTheOldFilesAndNoFileOfTheArchive) {
  const std::string big = RandomBytes(200000, 7);
  struct Case {
    std::string what;
    // Alters the member in place before the archive is written; it may replace the member
    // altogether, as the link and "d/" cases do.
    std::function<void(ZipMember&)> damage;
    std::string class_name, message;
  };
  // In the flags, bit 0 marks encryption and bit 5 patch data, so 0x0021 sets both and the
  // encryption message has to win. A case that sets a `local_` field leaves the central header as
  // it was, so the expected error has to come from the local header.
  const std::vector<Case> cases = {
      {"encrypted", [](ZipMember& m) { m.flags = 0x0001; }, "EZipError",
       "Cannot unzip item \"three\" : encryption is not supported."},
      {"encrypted and patch data: encryption first", [](ZipMember& m) { m.flags = 0x0021; },
       "EZipError", "Cannot unzip item \"three\" : encryption is not supported."},
      {"patch data", [](ZipMember& m) { m.flags = 0x0020; }, "EZipError",
       "Cannot unzip item \"three\" : Patch sets are not supported."},
      {"encrypted by the local header only", [](ZipMember& m) { m.local_flags = 0x0001; },
       "EZipError", "Cannot unzip item \"three\" : encryption is not supported."},
      {"method 12", [](ZipMember& m) { m.method = 12; }, "EZipError",
       "Unsupported compression format 12"},
      {"method 12 in a directory of its own",
       [](ZipMember& m) {
         // The member needs a directory that does not exist yet, so the listing below also shows
         // that "newdir" is not left behind.
         m.name = "newdir/three";
         m.method = 12;
       },
       "EZipError", "Unsupported compression format 12"},
      {"local name of the journal, central name plain",
       [](ZipMember& m) { m.local_name = ".tavrik-journal"; }, "EZipError",
       "Cannot unzip item \".tavrik-journal\" : its name is one of the program's own files."},
      {"local name of a temporary file below, central name plain",
       [](ZipMember& m) { m.local_name = "sub/.tavrik-0123456789ab"; }, "EZipError",
       "Cannot unzip item \"sub/.tavrik-0123456789ab\" : its name is one of the program's own "
       "files."},
      {"invalid deflate data", [](ZipMember& m) { m.data = std::string("\xff\xff\xff\xff", 4); },
       "Edecompressionerror", "data error"},
      {"archive ends inside the deflate data",
       [&](ZipMember& m) {
         m.content = big;
         // The CRC-32 still describes all 200000 bytes, but only the first 1000 of the deflate
         // stream are stored; written after the end record, they are the last bytes of the file,
         // so the decoder runs out of input.
         m.data = RawDeflate(big).substr(0, 1000);
         m.after_end = true;
       },
       "Edecompressionerror", "buffer error"},
      {"CRC-32 differs", [](ZipMember& m) { m.crc = Crc32(m.content) ^ 1; }, "EZipError",
       "Invalid CRC checksum while unzipping three."},
      {"stored data runs past the end",
       [](ZipMember& m) {
         m.method = 0;
         // Only the local header claims 100000 bytes; the central one keeps the true 46, and no
         // further bytes follow in the file.
         m.local_compressed_size = 100000;
         m.after_end = true;
       },
       "EReadError", "Stream read error"},
      {"local header past the end", [](ZipMember& m) { m.local_offset = 1u << 30; }, "EReadError",
       "Stream read error"},
      {"name with a .. component", [](ZipMember& m) { m.name = "../three"; }, "EZipError",
       "Cannot unzip item \"../three\" : its name leads outside the output directory."},
      {"local name with a .. component", [](ZipMember& m) { m.local_name = "a/../../three"; },
       "EZipError",
       "Cannot unzip item \"a/../../three\" : its name leads outside the output directory."},
      {"name with a NUL byte", [](ZipMember& m) { m.name = std::string("th\0ree", 6); },
       "EZipError",
       std::string("Cannot unzip item \"th") + '\0' + "ree\" : its name holds a NUL byte."},
      {"absolute link target", [](ZipMember& m) { m = LinkMember("three", "/etc/passwd"); },
       "EZipError",
       "Cannot unzip item \"three\" : its link target leads outside the output directory."},
      {"output path names a directory", [](ZipMember& m) { m = FileMember("d/", "x"); },
       "EFCreateError", "Unable to create file \"" + out_ + "/d/\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a new directory, so nothing left by the one before can hide or cause a
    // failure.
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
    WriteFile(out_ + "/four", "old4");
    ZipArchive a;
    a.members = {FileMember("one", "1"), FileMember("sub/two", "2", 0),
                 FileMember("three", "third member's content, long enough to deflate"),
                 FileMember("four", "new4")};
    c.damage(a.members[2]);
    Write(a);
    const std::string message = c.message;
    ExpectError([&] { UnpackArchive(archive_, out_); }, c.class_name, message);
    EXPECT_EQ(ReadFile(out_ + "/four"), "old4");
    // Neither the directory made for "sub/two" nor its file stays.
    const std::set<std::string> expected = {"four"};
    EXPECT_EQ(Listing(out_), expected);
  }
}

// Members' data is decoded on several threads while later members are
// reached: the failure reported is still that of the earliest failing
// member, wherever it is met, and nothing of the archive stays. The first
// member is large so that its data is still being decoded when the later
// ones are reached.
TEST_F(Unpack, TheEarliestFailingMemberIsReportedWhereverItsFailureIsMet) {
  const std::string big = RandomBytes(4u << 20, 11);
  struct Case {
    std::string what;
    // Gets the whole list, since most cases spoil two members and the order between them decides
    // which error is expected.
    std::function<void(std::vector<ZipMember>&)> damage;
    std::string class_name, message;
  };
  // Flips the lowest bit of the true checksum in both headers. The data decodes without error, so
  // the mismatch cannot be known until the whole member has been decoded.
  const auto bad_crc = [](ZipMember& m) { m.crc = Crc32(m.content) ^ 1; };
  const std::vector<Case> cases = {
      {"the first member's CRC-32 differs, a later member's name is refused",
       [&](std::vector<ZipMember>& m) {
         bad_crc(m[0]);
         // A bad name can be seen without decoding anything, so this failure may well be met
         // before the 4 MiB of member 0 are checked; member 0 must still be the one reported.
         m[3].name = "../five";
       },
       "EZipError", "Invalid CRC checksum while unzipping big."},
      {"a later member's data is invalid, the member after it is encrypted",
       [&](std::vector<ZipMember>& m) {
         m[2].data = std::string("\xff\xff\xff\xff", 4);
         m[3].flags = 0x0001;
       },
       "Edecompressionerror", "data error"},
      {"the first member's CRC-32 differs, a later member's CRC-32 too",
       [&](std::vector<ZipMember>& m) {
         bad_crc(m[0]);
         bad_crc(m[2]);
       },
       "EZipError", "Invalid CRC checksum while unzipping big."},
      {"a later member's CRC-32 differs, the member after it cannot be made",
       [&](std::vector<ZipMember>& m) {
         bad_crc(m[2]);
         m[3] = FileMember("d/", "x");
       },
       "EZipError", "Invalid CRC checksum while unzipping three."},
      {"a member cannot be made, a later member's CRC-32 differs",
       [&](std::vector<ZipMember>& m) {
         // The reverse order: here the member that cannot be created comes first, so its error
         // outranks the checksum of index 4.
         m[2] = FileMember("d/", "x");
         bad_crc(m[4]);
       },
       "EFCreateError", "Unable to create file \"" + out_ + "/d/\""},
      {"the first member's CRC-32 differs, a later member of the same name is good",
       [&](std::vector<ZipMember>& m) {
         bad_crc(m[0]);
         // A good member that would replace "big" must not hide the failure of the one it
         // replaces.
         m[4].name = "big";
       },
       "EZipError", "Invalid CRC checksum while unzipping big."},
      {"the last member's stored data runs past the end",
       [&](std::vector<ZipMember>& m) {
         m[4].method = 0;
         m[4].local_compressed_size = 100000;
         // A single failure at the very end: four good members, one of them 4 MiB, come before it
         // and none of them may stay.
         m[4].after_end = true;
       },
       "EReadError", "Stream read error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
    // Exists beforehand, so "d/" names a real directory, and it has to survive the failure because
    // the archive did not make it.
    std::filesystem::create_directory(out_ + "/d");
    WriteFile(out_ + "/four", "old4");
    ZipArchive a;
    a.members = {FileMember("big", big), FileMember("sub/two", "2", 0),
                 FileMember("three", "third member's content, long enough to deflate"),
                 FileMember("four", "new4"), FileMember("five", "fifth")};
    c.damage(a.members);
    Write(a);
    ExpectError([&] { UnpackArchive(archive_, out_); }, c.class_name, c.message);
    EXPECT_EQ(ReadFile(out_ + "/four"), "old4");
    const std::set<std::string> expected = {"d", "four"};
    EXPECT_EQ(Listing(out_), expected);
  }
}

// A later member of the same name replaces an earlier one whose data may
// still be being written; written in turn, the later one's content and mode
// win, and the earlier one's mode is the replaced file's for a later member
// that gives none.
TEST_F(Unpack, ALaterMemberReplacesAnEarlierOneStillBeingWritten) {
  const std::string big = RandomBytes(4u << 20, 12);
  ZipArchive a;
  ZipMember first = FileMember("twice", big);
  first.external_attributes = UnixAttributes(0100600);
  ZipMember second = FileMember("twice", "second");
  // FileMember has filled in mode 0100644; with it cleared, the 0600 checked below has to come
  // from the first member.
  second.external_attributes = 0;
  second.host = 0;  // no mode of its own: the replaced file's
  // Both "big2" members carry 0644, so this pair tests content alone: a late write of the first
  // would show as 4 MiB instead of five bytes.
  a.members = {first, second, FileMember("big2", big), FileMember("big2", "small")};
  Write(a);
  UnpackArchive(archive_, out_);
  EXPECT_EQ(ReadFile(out_ + "/twice"), "second");
  EXPECT_EQ(ModeOf(out_ + "/twice") & 07777, 0600u);
  EXPECT_EQ(ReadFile(out_ + "/big2"), "small");
  const std::set<std::string> expected = {"big2", "twice"};
  EXPECT_EQ(Listing(out_), expected);
}

// A named pipe at a member's path is written in place, which nothing can
// undo: with an earlier member failing, it gets none of the data, as when
// the members are written in turn.
TEST_F(Unpack, APipeAfterAFailingMemberGetsNothing) {
  std::filesystem::create_directory(out_);
  ASSERT_EQ(::mkfifo((out_ + "/pipe").c_str(), 0644), 0);
  // Without O_NONBLOCK this open would wait for a writer. The reader stays open during the
  // unpacking, so that bytes written to the pipe would be kept for the read below.
  const int reader = ::open((out_ + "/pipe").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ZipArchive a;
  ZipMember big = FileMember("big", RandomBytes(4u << 20, 13));
  big.crc = Crc32(big.content) ^ 1;
  a.members = {big, FileMember("pipe", "into the pipe")};
  Write(a);
  ExpectError([&] { UnpackArchive(archive_, out_); }, "EZipError",
              "Invalid CRC checksum while unzipping big.");
  char buffer[64];
  // An empty pipe with no writer left reads as end of file, 0; the member's data would give 13,
  // and a writer still holding it open -1.
  EXPECT_EQ(::read(reader, buffer, sizeof buffer), 0) << "the pipe got data";
  ::close(reader);
  const std::set<std::string> expected = {"pipe"};
  EXPECT_EQ(Listing(out_), expected);
}

}  // namespace
