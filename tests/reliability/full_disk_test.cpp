// Writes that fail for lack of space: each gives its documented error and
// loses nothing that was good before.
#include "reliability/full_disk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/installed_state.h"
#include "app/update_index.h"
#include "common/errors.h"
#include "common/program_texts.h"
#include "fetch/url_fetch.h"
#include "support/error_checks.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "support/scratch_dir.h"
#include "support/zip_builder.h"
#include "unzip/archive_unpack.h"

namespace {

using reliability::FullDisk;
using testing_support::ExpectError;
using testing_support::ReadFile;
using testing_support::WriteFile;

// A macro rather than a function, because GTEST_SKIP() returns from the function it stands in and
// has to end the test body itself.
#define SKIP_WITHOUT_FULL_DISK(disk)   \
  do {                                 \
    if (!(disk).Available()) {         \
      GTEST_SKIP() << (disk).Reason(); \
    }                                  \
  } while (false)

TEST(FullDiskTest, StateFileWriteOnAFullDiskRaisesDiskFull) {
  FullDisk disk;
  SKIP_WITHOUT_FULL_DISK(disk);
  // A neighbour written before the disk filled up must survive the failure.
  const std::string neighbour = disk.dir() + "/signatures.dat";
  // In /dev/full mode the directory is an ordinary one that does not fill up, so the neighbour is
  // written and checked on the tmpfs alone.
  if (disk.IsTmpfs()) WriteFile(neighbour, "good signatures\n");
  disk.Fill();
  const std::string path = disk.FailingPath("tavrik.conf");
  app::UpdateIndex index;
  index.MD5 = "0123456789abcdef0123456789abcdef";
  index.DATVersion = "11042";
  ExpectError([&] { app::WriteInstalledState(path, index); }, "EInOutError", "Disk Full");
  if (disk.IsTmpfs()) {
    EXPECT_EQ(ReadFile(neighbour), "good signatures\n");
  }
}

TEST(FullDiskTest, StateFileRewriteLargerThanTheFreeSpaceRaisesDiskFull) {
  FullDisk disk;
  SKIP_WITHOUT_FULL_DISK(disk);
  if (!disk.IsTmpfs()) GTEST_SKIP() << "needs a real small file system (root)";
  const std::string path = disk.dir() + "/tavrik.conf";
  // Written before Fill(), so these 13 bytes already have their page. Truncating the file gives
  // back no more than that, far less than the 32 KiB version string set below.
  WriteFile(path, "old digest\n1\n");
  disk.Fill();
  app::UpdateIndex index;
  index.MD5 = "new digest";
  index.DATVersion = std::string(32 * 1024, '7');  // more than truncation frees
  ExpectError([&] { app::WriteInstalledState(path, index); }, "EInOutError", "Disk Full");
}

TEST(FullDiskTest, FetchedFileOnAFullDiskRaisesStreamWriteError) {
  FullDisk disk;
  SKIP_WITHOUT_FULL_DISK(disk);
  const std::string body(100000, 'b');
  testing_support::LoopbackServer server([&body](const std::string&) {
    return testing_support::Reply::Bytes(
        "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  const std::string neighbour = disk.dir() + "/tavrik.conf";
  if (disk.IsTmpfs()) WriteFile(neighbour, "digest\n1\n");
  disk.Fill();
  const std::string path = disk.FailingPath("avvdat.zip");
  ExpectError([&] { fetch::FetchToFile(server.BaseUrl() + "/avvdat.zip", path); }, "EWriteError",
              "Stream write error");
  if (disk.IsTmpfs()) {
    EXPECT_EQ(ReadFile(neighbour), "digest\n1\n");
    // The body was on its way to a temporary file beside the path: none stays.
    for (const auto& entry : std::filesystem::directory_iterator(disk.dir())) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(common::kTemporaryPrefix))
          << entry.path();
    }
  }
}

// Members are written beside their target and renamed over it, so a member
// that does not fit leaves the file it would have replaced as it was.
TEST(FullDiskTest, UnpackedMemberThatDoesNotFitRaisesStreamWriteErrorAndKeepsTheOldFile) {
  FullDisk disk;
  SKIP_WITHOUT_FULL_DISK(disk);
  if (!disk.IsTmpfs()) GTEST_SKIP() << "needs a real small file system (root)";
  // 20000 bytes fit in the 64 KiB together with a little filler, while the 200000-byte replacement
  // cannot fit in any case.
  const std::string good(20000, 'g');
  WriteFile(disk.dir() + "/avvscan.dat", good);
  // The archive lives outside the tmpfs, which has no room for its 200000-byte member.
  testing_support::ScratchDir elsewhere;
  const std::string archive = elsewhere / "avvdat.zip";
  testing_support::ZipArchive zip;
  zip.members.push_back(testing_support::FileMember("first.dat", "small", 0));
  zip.members.push_back(testing_support::FileMember("avvscan.dat", std::string(200000, 'n'), 0));
  WriteFile(archive, testing_support::BuildZip(zip));
  // The second round swaps the large member's content and method and rebuilds the archive, so both
  // ways of writing a member's data meet the full disk.
  for (const char* kind : {"stored", "deflated"}) {
    SCOPED_TRACE(kind);
    if (std::string(kind) == "deflated") {
      // Random-looking bytes do not shrink under deflate.
      std::string noise(200000, '\0');
      std::uint32_t x = 12345;
      // Unsigned arithmetic wraps modulo 2^32. The top byte is taken because the low bits of such
      // a generator repeat after short periods, which deflate could exploit.
      for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
      zip.members[1].content = noise;
      zip.members[1].method = 8;
      WriteFile(archive, testing_support::BuildZip(zip));
    }
    // Repeated in both rounds: the filler is appended to, so space given back by the first failed
    // unpacking is taken again.
    disk.Fill();
    ExpectError([&] { unzip::UnpackArchive(archive, disk.dir()); }, "EWriteError",
                "Stream write error");
    EXPECT_EQ(ReadFile(disk.dir() + "/avvscan.dat"), good);
  }
}

// The members' data is written on several threads: a member that does not
// fit is still the failure reported when a later member, reached meanwhile,
// is refused for its name, and nothing of the archive stays.
TEST(FullDiskTest, AMemberThatDoesNotFitIsReportedBeforeALaterRefusedMember) {
  FullDisk disk;
  SKIP_WITHOUT_FULL_DISK(disk);
  if (!disk.IsTmpfs()) GTEST_SKIP() << "needs a real small file system (root)";
  WriteFile(disk.dir() + "/avvscan.dat", "old");
  testing_support::ScratchDir elsewhere;
  const std::string archive = elsewhere / "avvdat.zip";
  // A member written as it is decoded, and one large enough that its writes
  // run on a thread of their own.
  for (const std::size_t size : {std::size_t{2} << 20, std::size_t{40} << 20}) {
    SCOPED_TRACE(size);
    testing_support::ZipArchive zip;
    zip.members.push_back(testing_support::FileMember("avvscan.dat", std::string(size, 'n')));
    zip.members.push_back(testing_support::FileMember("second.dat", "second"));
    zip.members.push_back(testing_support::FileMember("../third.dat", "third"));
    WriteFile(archive, testing_support::BuildZip(zip));
    disk.Fill();
    ExpectError([&] { unzip::UnpackArchive(archive, disk.dir()); }, "EWriteError",
                "Stream write error");
    EXPECT_EQ(ReadFile(disk.dir() + "/avvscan.dat"), "old");
    for (const auto& entry : std::filesystem::directory_iterator(disk.dir())) {
      const std::string name = entry.path().filename().string();
      EXPECT_TRUE(name == "avvscan.dat" || name == ".filler") << name;
    }
  }
}

}  // namespace
