// Failures at one member: the old files stay as they were, and no file of the
// archive is left, nor a directory it made.
#include <gtest/gtest.h>
#include <poll.h>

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

TEST_F(Unpack, AMemberFailureLeavesTheOldFilesAndNoFileOfTheArchive) {
  const std::string big = RandomBytes(200000, 7);
  struct Case {
    std::string what;
    std::function<void(ZipMember&)> damage;
    std::string class_name, message;
  };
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
         m.data = RawDeflate(big).substr(0, 1000);
         m.after_end = true;
       },
       "Edecompressionerror", "buffer error"},
      {"CRC-32 differs", [](ZipMember& m) { m.crc = Crc32(m.content) ^ 1; }, "EZipError",
       "Invalid CRC checksum while unzipping three."},
      {"stored data runs past the end",
       [](ZipMember& m) {
         m.method = 0;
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

}  // namespace
