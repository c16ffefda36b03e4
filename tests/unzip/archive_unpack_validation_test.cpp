// Failures of the directory structures: raised before anything is written.
#include <gtest/gtest.h>
#include <poll.h>

#include <filesystem>
#include <functional>

#include "support/error_checks.h"
#include "support/files.h"
#include "support/tree_snapshot.h"
#include "support/zip_builder.h"
#include "unzip/archive_unpack.h"
#include "unzip/unpack_fixture.h"

namespace {

using namespace testing_support;
using unzip::UnpackArchive;
using namespace unzip_test;

// Most cases start from a sound archive of three members and spoil one thing. The whole directory
// has to be examined before the first member is unpacked, since even damage that follows good
// entries must leave no trace on disk.
TEST_F(Unpack, ValidationFailuresRaiseTheirErrorAndWriteNothing) {
  // Each call builds a new archive, so a change made by one case cannot leak into the next.
  const auto valid = [] {
    ZipArchive a;
    a.members = {FileMember("x", "x"), FileMember("y", "y"), FileMember("z", "z")};
    return a;
  };
  const std::string corrupt = "Corrupt ZIP file " + archive_ + ".";
  // A case without a bytes function leaves the archive path as it is. An empty path field stands
  // for archive_, so it cannot also express an empty argument; that case is recognized by its
  // label in the loop.
  struct Case {
    std::string what;
    std::function<std::string()> bytes;  // written to the archive path
    std::string path;                    // empty: archive_
    std::string class_name, message;
  };
  const std::string missing = scratch_ / "missing.zip";
  // An end record takes at least 22 bytes, so the file of 21 bytes is too short to hold one,
  // whatever its content.
  const std::vector<Case> cases = {
      {"empty archive path", nullptr, "", "EZipError",
       "No archive filename for examine operation."},
      {"missing archive", nullptr, missing, "EFOpenError",
       "Unable to open file \"" + missing + "\""},
      {"archive is a directory", nullptr, scratch_.path(), "EFOpenError",
       "Unable to open file \"" + scratch_.path() + "\""},
      {"empty file", [] { return std::string(); }, "", "EZipError", corrupt},
      {"21 bytes", [] { return std::string(21, 'P'); }, "", "EZipError", corrupt},
      {"HTML page", [] { return std::string("<html><body>Not Found</body></html>\n"); }, "",
       "EZipError", corrupt},
      {"comment runs past the end",
       [&] {
         ZipArchive a = valid();
         a.comment = "abc";
         // The record announces four bytes of comment but only three follow, so the comment would
         // end one byte past the file.
         a.comment_length = 4;
         return BuildZip(a);
       },
       "", "EZipError", corrupt},
      {"end record too far from the end",
       [&] {
         ZipArchive a = valid();
         // This appends 65665 bytes. Together with the 22 of the end record, the record starts
         // 65687 bytes before the end of the file, one more than 65686.
         a.trailing = std::string(65686 - 22 + 1, 'T');
         return BuildZip(a);
       },
       "", "EZipError", corrupt},
      {"wrong signature in the second central header",
       [&] {
         ZipArchive a = valid();
         // The correct signature is 0x02014b50, so this is off by one in its lowest byte. The
         // header before it is intact, yet its member must not be written either.
         a.members[1].central_signature = 0x02014b51;
         return BuildZip(a);
       },
       "", "EZipError", corrupt},
      {"wrong signature in the last central header",
       [&] {
         ZipArchive a = valid();
         a.members[2].central_signature = 0;
         return BuildZip(a);
       },
       "", "EZipError", corrupt},
      {"ZIP64 locator pointing at no ZIP64 record",
       [&] {
         ZipArchive a = valid();
         a.zip64_end = true;
         // Offset 0 lies inside the file, so reading there works and the failure comes from what
         // is found, not from a short read.
         a.locator_offset = 0;
         return BuildZip(a);
       },
       "", "EZipError", corrupt},
      {"ZIP64 locator offset above 2^63-1",
       [&] {
         ZipArchive a = valid();
         a.zip64_end = true;
         // This is 2^63, the first value that a signed 64-bit file position cannot hold. It has to
         // be refused while still unsigned, as a conversion would make it negative.
         a.locator_offset = 9223372036854775808ULL;
         return BuildZip(a);
       },
       "", "EZipError",
       "Position/offset 9223372036854775808 is larger than maximum supported 9223372036854775807."},
      {"ZIP64 directory offset above 2^63-1",
       [&] {
         ZipArchive a = valid();
         a.zip64_end = true;
         // As a signed number this would be -1; the message has to show the unsigned value as
         // stored.
         a.zip64_directory_offset = 18446744073709551615ULL;
         return BuildZip(a);
       },
       "", "EZipError",
       "Position/offset 18446744073709551615 is larger than maximum supported "
       "9223372036854775807."},
      {"ZIP64 local header offset above 2^63-1",
       [&] {
         ZipArchive a = valid();
         a.members[1].zip64 = true;
         a.members[1].local_offset = 9223372036854775808ULL;
         return BuildZip(a);
       },
       "", "EZipError",
       "Position/offset 9223372036854775808 is larger than maximum supported 9223372036854775807."},
      {"ZIP64 record past the end of the file",
       [&] {
         ZipArchive a = valid();
         a.zip64_end = true;
         // 2^40 is a valid position, so the range check lets it pass and the error is that of
         // reading past the end, of another class than the cases above.
         a.locator_offset = 1ULL << 40;
         return BuildZip(a);
       },
       "", "EReadError", "Stream read error"},
      {"entries on this disk differ from total",
       [&] {
         ZipArchive a = valid();
         // The total remains 3, so the two counts disagree, which is taken as a directory spread
         // over several disks.
         a.entries_this_disk = 2;
         return BuildZip(a);
       },
       "", "EZipError", "A central directory split over multiple disks is unsupported."},
      {"ZIP64 entries on this disk differ from total",
       [&] {
         ZipArchive a = valid();
         a.zip64_end = true;
         a.zip64_total_entries = 4;
         return BuildZip(a);
       },
       "", "EZipError", "A central directory split over multiple disks is unsupported."},
      {"more than 2147483647 entries",
       [&] {
         ZipArchive a = valid();
         a.zip64_end = true;
         // Both counts are raised together, because a difference between them would give the error
         // about multiple disks instead. The value is 2^31, one above the maximum.
         a.zip64_entries_this_disk = a.zip64_total_entries = 2147483648ULL;
         return BuildZip(a);
       },
       "", "EZipError", "Encountered 2147483648 file entries; maximum supported is 2147483647."},
      // The most there may be passes the count, and the directory then ends
      // after the three headers it holds.
      {"exactly 2147483647 entries",
       [&] {
         ZipArchive a = valid();
         a.zip64_end = true;
         a.zip64_entries_this_disk = a.zip64_total_entries = 2147483647ULL;
         return BuildZip(a);
       },
       "", "EZipError", corrupt},
      {"central directory past the end of the file",
       [&] {
         ZipArchive a = valid();
         a.directory_offset = 0x7FFFFFF0;
         return BuildZip(a);
       },
       "", "EReadError", "Stream read error"},
      {"file ends inside a central header",
       [&] {
         ZipArchive a = valid();
         // The archive is built once just to learn its size. The directory then seems to start 32
         // bytes before the end of the file, too few for the 46 bytes of a central header's fixed
         // part, so the read fails before a signature is judged.
         a.directory_offset = static_cast<std::uint32_t>(BuildZip(a).size() - 22 - 10);
         return BuildZip(a);
       },
       "", "EReadError", "Stream read error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A directory left by an earlier failing case would otherwise make the check for its absence
    // fail here too.
    std::filesystem::remove_all(out_);
    if (c.bytes) WriteFile(archive_, c.bytes());
    // The label is compared literally, so renaming that case in the table would make it open
    // archive_ instead of passing an empty path.
    const std::string path =
        c.what == "empty archive path" ? "" : (c.path.empty() ? archive_ : c.path);
    // Taken after the case's archive is written, so that only the unpack lies between the two
    // snapshots.
    const auto before = SnapshotTree(scratch_.path());
    ExpectError([&] { UnpackArchive(path, out_); }, c.class_name, c.message);
    EXPECT_FALSE(Exists(out_));
    EXPECT_EQ(SnapshotTree(scratch_.path()), before);
  }
}

}  // namespace
