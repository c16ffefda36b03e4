// The output file is replaced only once its member is verified.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "support/error_checks.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/tree_snapshot.h"
#include "support/wait.h"
#include "support/zip_builder.h"
#include "unzip/archive_unpack.h"
#include "unzip/unpack_fixture.h"

namespace {

using namespace testing_support;
using unzip::UnpackArchive;
using namespace unzip_test;

// A wrong CRC-32 shows only once the member is decoded to its end, so the extraction already has
// new content in hand when it fails. The old file must survive that, with nothing left beside it.
TEST_F(Unpack, AFailedMemberLeavesTheExistingFileByteForByteAndNoTemporaryFile) {
  const std::string good = RandomBytes(100000, 11);
  struct Case {
    std::string what;
    // Runs after the member has its content, so the damage can be derived from that content.
    std::function<void(ZipMember&)> damage;
  };
  // XOR with 0x80 flips one bit of the real CRC-32, which guarantees a mismatch while the deflate
  // data stays intact. The other case keeps the first 5000 bytes of the deflate stream, so the
  // failure comes from the decoding itself.
  const std::vector<Case> cases = {
      {"bad CRC-32", [](ZipMember& m) { m.crc = Crc32(m.content) ^ 0x80; }},
      {"invalid deflate data",
       [](ZipMember& m) { m.data = RawDeflate(m.content).substr(0, 5000) + "\xff\xff\xff"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
    WriteFile(out_ + "/sig.dat", good);
    ::chmod((out_ + "/sig.dat").c_str(), 0640);
    const auto before = SnapshotTree(out_);
    // Compared on its own because rewriting the file with the same bytes would leave its content
    // equal but move its date.
    const std::time_t mtime = MtimeOf(out_ + "/sig.dat");
    ZipArchive a;
    // Both the size and the seed differ from the old file's, so even a partial overwrite changes
    // what the checks see.
    ZipMember m = FileMember("sig.dat", RandomBytes(200000, 12));
    c.damage(m);
    a.members = {m};
    Write(a);
    EXPECT_THROW(UnpackArchive(archive_, out_), common::Exception);
    EXPECT_EQ(SnapshotTree(out_), before);
    EXPECT_EQ(MtimeOf(out_ + "/sig.dat"), mtime);
  }
}

TEST_F(Unpack, AFileLockedByAnotherProcessIsLeftUnchanged) {
  std::filesystem::create_directory(out_);
  WriteFile(out_ + "/locked", "old content");
  ZipArchive a;
  a.members = {FileMember("locked", "new content")};
  Write(a);
  // Returns once the other process holds the lock (throws otherwise).
  const testing_support::LockHolder holder(out_ + "/locked",
                                           testing_support::LockHolder::Kind::kExclusive);
  ExpectError([&] { UnpackArchive(archive_, out_); }, "EFCreateError",
              "Unable to create file \"" + out_ + "/locked\"");
  EXPECT_EQ(ReadFile(out_ + "/locked"), "old content");
  // The exact listing also rules out a temporary file left beside the locked one.
  EXPECT_EQ(Listing(out_), (std::set<std::string>{"locked"}));
}

TEST_F(Unpack, AnArchiveLockedExclusivelyByAnotherProcessCannotBeOpened) {
  ZipArchive a;
  a.members = {FileMember("x", "x")};
  Write(a);
  const testing_support::LockHolder holder(archive_, testing_support::LockHolder::Kind::kExclusive);
  ExpectError([&] { UnpackArchive(archive_, out_); }, "EFOpenError",
              "Unable to open file \"" + archive_ + "\"");
  // Opening the archive comes before creating the output directory, so this failure leaves no
  // directory.
  EXPECT_FALSE(Exists(out_));
}

TEST_F(Unpack, AFileTheProcessMayNotWriteRaisesCreateError) {
  // A read-only file left by an earlier extraction, and one in a directory
  // the process may not write.
  std::filesystem::create_directories(out_ + "/closed");
  // The output directory is opened to everyone below, so "ro" has to be refused for its own mode.
  // Permission to write in the directory alone would allow it to be replaced by a rename.
  WriteFile(out_ + "/ro", "old");
  ::chmod((out_ + "/ro").c_str(), 0544);
  ::chmod(out_.c_str(), 0777);
  ::chmod((out_ + "/closed").c_str(), 0555);
  ::chmod(scratch_.path().c_str(), 0755);
  // The first error ends an extraction, so each refusal needs an archive of its own.
  ZipArchive a;
  a.members = {FileMember("ro", "new")};
  Write(a);
  ZipArchive b;
  b.members = {FileMember("closed/new", "new")};
  WriteFile(scratch_ / "b.zip", BuildZip(b));
  ::chmod(archive_.c_str(), 0644);
  ::chmod((scratch_ / "b.zip").c_str(), 0644);
  // Root passes over permission bits, so the extraction has to run as an ordinary user for these
  // modes to count.
  const auto run = [&](const std::string& archive) {
    return UnpackAsUser(archive, out_, kOrdinaryUser);
  };
  EXPECT_EQ(run(archive_), "EFCreateError: Unable to create file \"" + out_ + "/ro\"");
  EXPECT_EQ(run(scratch_ / "b.zip"),
            "EFCreateError: Unable to create file \"" + out_ + "/closed/new\"");
  EXPECT_EQ(ReadFile(out_ + "/ro"), "old");
  EXPECT_FALSE(Exists(out_ + "/closed/new"));
}

// Mode 0333 has no read bit, so the owner cannot open the directory for reading. Setting its date
// and mode must not depend on such an open.
TEST_F(Unpack, ADirectoryItsOwnerMayNotReadStillTakesItsDateAndMode) {
  // Left by an earlier extraction with mode 0333; the archive now gives 0755.
  constexpr uid_t kUser = 65534;
  std::filesystem::create_directories(out_ + "/d");
  ::chmod(scratch_.path().c_str(), 0755);
  ::chmod(out_.c_str(), 0755);
  ZipArchive a;
  ZipMember d = DirMember("d/");
  d.external_attributes = UnixAttributes(040755);
  d.dos_date = DosDate(2010, 10, 10);
  d.dos_time = DosTime(10, 10, 10);
  a.members = {d};
  Write(a);
  ::chmod(archive_.c_str(), 0644);
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    // Only the owner or root may set a mode or an explicit date, so the directory has to belong to
    // the user that the child becomes.
    ASSERT_EQ(::chown((out_ + "/d").c_str(), kUser, kUser), 0);
  }
  ::chmod((out_ + "/d").c_str(), 0333);
  std::time_t expected = 0;
  {
    // The archive's date is local time, so mktime gives the expected value in whatever zone the
    // test runs. Years count from 1900 and months from 0, which makes 110 and 9 October 2010; -1
    // lets the library decide on daylight saving.
    std::tm tm{};
    tm.tm_year = 110;
    tm.tm_mon = 9;
    tm.tm_mday = 10;
    tm.tm_hour = tm.tm_min = tm.tm_sec = 10;
    tm.tm_isdst = -1;
    expected = std::mktime(&tm);
  }
  if (!as_root) {
    UnpackArchive(archive_, out_);
  } else {
    // Root may read anything: extract as the directory's owner in a child.
    ASSERT_EQ(RunInChild([&] {
                // The group goes first: once the user is no longer root, setgid would be refused.
                if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) return 1;
                return UnpackStatus(archive_, out_);
              }),
              0);
  }
  struct stat st;
  ASSERT_EQ(::stat((out_ + "/d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_mtime, expected);
}

TEST_F(Unpack, AFileThroughALinkInsideIsReplacedAndTheLinkKept) {
  std::filesystem::create_directories(out_ + "/real");
  WriteFile(out_ + "/real/data", "old");
  ::chmod((out_ + "/real/data").c_str(), 0640);
  std::filesystem::create_symlink("real/data", out_ + "/alias");
  ZipArchive a;
  ZipMember m = FileMember("alias", "new");
  // No mode comes from the archive, so the target's 0640 must be carried over to the new content.
  m.external_attributes = 0;
  a.members = {m};
  Write(a);
  UnpackArchive(archive_, out_);
  // A rename onto "alias" would put a regular file in place of the link, and the old data would
  // stay in "real/data". Checking the link text and the target's content together excludes that.
  EXPECT_EQ(std::filesystem::read_symlink(out_ + "/alias"), "real/data");
  EXPECT_EQ(ReadFile(out_ + "/real/data"), "new");
  EXPECT_EQ(ModeOf(out_ + "/real/data") & 07777, 0640u);
  EXPECT_EQ(Listing(out_), (std::set<std::string>{"alias", "real", "real/data"}));
}

TEST_F(Unpack, ANamedPipeIsWrittenInPlaceNeverReplaced) {
  std::filesystem::create_directory(out_);
  const std::string fifo = out_ + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string received;
  // The reader is there before the extraction starts: a pipe without one is
  // refused rather than waited for.
  const int read_end = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(read_end, 0);
  // The data is larger than a pipe's usual 64 KiB capacity on Linux, so the writer blocks until
  // someone drains it. Reading therefore needs a second thread.
  std::thread reader([&] {
    char buffer[4096];
    testing_support::WaitUntil(
        [&] {
          pollfd p{read_end, POLLIN, 0};
          // The 10 ms limit on each poll returns control to the wait loop, so its deadline still
          // applies when no data comes.
          if (::poll(&p, 1, 10) < 0 && errno != EINTR) return true;
          // Without a writer this returns 0 at once, also before the extraction has opened the
          // pipe. Hence the end counts only after some data has arrived.
          const ssize_t n = ::read(read_end, buffer, sizeof buffer);
          if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
          // The end of the data: the writer has come and gone.
          return n == 0 && !received.empty();
        },
        testing_support::kWaitDeadline, std::chrono::milliseconds(0));
    ::close(read_end);
  });
  ZipArchive a;
  a.members = {FileMember("pipe", std::string(100000, 'p'))};
  Write(a);
  // An exception that left this function would destroy a thread not yet joined, which terminates
  // the whole process. It is recorded as a failure instead.
  try {
    UnpackArchive(archive_, out_);
  } catch (const common::Exception& e) {
    ADD_FAILURE() << e.message();
  }
  // Releases the reader should the extraction never have opened the pipe.
  const int wake = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (wake >= 0) ::close(wake);
  // The thread appends to "received" without a lock, so the string may be read only after the
  // join.
  reader.join();
  EXPECT_EQ(received, std::string(100000, 'p'));
  EXPECT_TRUE(S_ISFIFO(ModeOf(fifo)));
}

}  // namespace
