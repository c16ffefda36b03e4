// Kinds, modes, dates, names.
#include "unzip/archive_unpack.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <set>

#include "support/error_checks.h"
#include "support/files.h"
#include "support/time_zone.h"
#include "support/zip_builder.h"
#include "unzip/unpack_fixture.h"

namespace {

using namespace testing_support;
using unzip::UnpackArchive;
using namespace unzip_test;

// Every row becomes a stored member of one archive, which is unpacked once; the kind and mode
// found on disk are then compared with the row. The host number decides how the attributes are
// read, so the same value can give different results under two hosts.
TEST_F(Unpack, KindsAndModesFollowHostAndAttributes) {
  struct Case {
    std::string name;
    std::uint8_t host;
    std::uint32_t attributes;
    char kind;  // f, d, l
    mode_t mode;
  };
  // Hosts 0, 6, 10 and 14 read DOS attributes: a file gets 0744, or 0544 when bit 0x01 is set, so
  // 0x20 gives 0744 and 0x21 gives 0544. Host 2 with the same 0x01 gets 0644, as a file without a
  // mode does. Under hosts 3 and 19 the Unix mode counts, less its set-id bits: 0104755 ends as
  // 0755. Link type bits make a link under host 3 but a regular file under host 19.
  const std::vector<Case> cases = {
      {"dos-readonly", 0, 0x21, 'f', 0544},
      {"dos-archive", 0, 0x20, 'f', 0744},
      {"unix-setuid", 3, UnixAttributes(0104755), 'f', 0755},
      {"unix-zero", 3, 0, 'f', 0644},
      {"ntfs-readonly", 10, 0x01, 'f', 0544},
      {"os2", 6, 0x20, 'f', 0744},
      {"vfat", 14, 0x20, 'f', 0744},
      {"osx", 19, UnixAttributes(0100600), 'f', 0600},
      {"osx-link-mode-is-a-file", 19, UnixAttributes(0120751), 'f', 0751},
      {"other-host-no-mode", 2, 0x01, 'f', 0644},
      {"dos-dir", 0, 0x10, 'd', 0744},
      {"unix-dir", 3, UnixAttributes(040700), 'd', 0700},
      {"slash-dir/", 10, 0, 'd', 0755},
      {"unix-slash-but-file-bits-is-file-x", 3, UnixAttributes(0100640), 'f', 0640},
      {"dos-link", 0, 0x400, 'l', 0},
      {"unix-link", 3, UnixAttributes(0120777), 'l', 0},
  };
  ZipArchive a;
  for (const Case& c : cases) {
    ZipMember m;
    m.name = c.name;
    m.host = c.host;
    m.external_attributes = c.attributes;
    m.method = 0;
    // A link's member data is the path it points to, so "target" has to come back from
    // read_symlink below. Nothing by that name is unpacked, and the link is left dangling.
    m.content = c.kind == 'l' ? "target" : (c.kind == 'd' ? "" : "data");
    a.members.push_back(m);
  }
  Write(a);
  UnpackArchive(archive_, out_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mode_t mode = ModeOf(out_ + "/" + c.name);
    switch (c.kind) {
      case 'f':
        EXPECT_TRUE(S_ISREG(mode));
        // The mask 07777 keeps the set-id and sticky bits in the comparison, so a setuid bit that
        // survived unpacking would fail here.
        EXPECT_EQ(mode & 07777, c.mode);
        break;
      case 'd':
        EXPECT_TRUE(S_ISDIR(mode));
        EXPECT_EQ(mode & 07777, c.mode);
        break;
      default:
        // Only the type and the target are compared for links; the mode column of those rows is
        // not used. ModeOf has to report on the link itself, since its target does not exist.
        EXPECT_TRUE(S_ISLNK(mode));
        EXPECT_EQ(std::filesystem::read_symlink(out_ + "/" + c.name), "target");
    }
  }
}

// The directory is made for the file, which cannot be opened; the failing
// archive then removes the directory it made, which would otherwise keep a
// later set's file "d" from its place.
TEST_F(Unpack, ANameEndingInSlashWithFileAttributesFailsAndLeavesNoDirectory) {
  ZipArchive a;
  a.members = {FileMember("d/", "x")};
  Write(a);
  // The quoted path keeps the trailing slash of the member name.
  ExpectError([&] { UnpackArchive(archive_, out_); }, "EFCreateError",
              "Unable to create file \"" + out_ + "/d/\"");
  EXPECT_FALSE(Exists(out_ + "/d"));
  ZipArchive b;
  b.members = {FileMember("d", "a file")};
  Write(b);
  UnpackArchive(archive_, out_);
  EXPECT_EQ(ReadFile(out_ + "/d"), "a file");
}

// Attributes of zero mean that the archive gives no mode. An existing file then gets new content
// but keeps its own permission bits, whereas a new file would take its bits from the umask.
TEST_F(Unpack, AttributesOfZeroKeepAnOverwrittenFilesMode) {
  // Also modes the umask (022) would take bits from, and ones no archive
  // mode could give.
  for (const mode_t mode : {mode_t{0604}, mode_t{0666}, mode_t{0600}, mode_t{0777}}) {
    // The trace prints the mode in decimal, so 0604 shows up as 388.
    SCOPED_TRACE(mode);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
    // The file has to exist before the unpack. Its mode is set by a separate chmod because chmod,
    // unlike creation, ignores the umask; otherwise 0666 would be cut to 0644 under a umask of
    // 022.
    WriteFile(out_ + "/keep", "old");
    ::chmod((out_ + "/keep").c_str(), mode);
    ZipArchive a;
    ZipMember m = FileMember("keep", "new");
    m.external_attributes = 0;
    a.members = {m};
    Write(a);
    UnpackArchive(archive_, out_);
    EXPECT_EQ(ReadFile(out_ + "/keep"), "new");
    EXPECT_EQ(ModeOf(out_ + "/keep") & 07777, mode);
  }
}

// With no mode from the archive, the usual creation modes are cut by the umask: 0666 without the
// bits of 027 is 0640 for the file, and 0777 without them is 0750 for a directory.
TEST_F(Unpack, NewFilesAndDirectoriesTakeTheUmask) {
  ::umask(027);
  ZipArchive a;
  ZipMember f = FileMember("a/b/c.dat", "c");
  f.external_attributes = 0;
  ZipMember d;
  d.name = "e/";
  d.method = 0;
  a.members = {f, d};
  Write(a);
  UnpackArchive(archive_, out_);
  EXPECT_EQ(ReadFile(out_ + "/a/b/c.dat"), "c");
  EXPECT_EQ(ModeOf(out_ + "/a/b/c.dat") & 07777, 0640u);
  // Neither a nor a/b has a member of its own; they are made because c.dat needs them, and they
  // come out with the same mode as e, which does have a member.
  EXPECT_EQ(ModeOf(out_ + "/a") & 07777, 0750u);
  EXPECT_EQ(ModeOf(out_ + "/a/b") & 07777, 0750u);
  EXPECT_EQ(ModeOf(out_ + "/e") & 07777, 0750u);
}

// A mode given by the archive must arrive exactly, so creation alone cannot provide it: under a
// umask of 077 a file created with 0755 would end as 0700. The same members are unpacked under a
// strict, an empty and a common umask.
TEST_F(Unpack, ModesFromTheArchiveAreSetWhateverTheUmask) {
  struct Case {
    std::string name;
    mode_t mode;
  };
  // Members of d come first, are interrupted by e/first and top, and resume with d/again, so the
  // result must not depend on files of one directory following each other or sharing one mode.
  const std::vector<Case> cases = {
      {"d/first", 0644}, {"d/second", 0644}, {"d/own", 0600},   {"d/exec", 0755},
      {"e/first", 0644}, {"top", 0751},      {"d/again", 0644}, {"old", 0640},
  };
  for (const mode_t mask : {mode_t{077}, mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
    // This file is there before the unpack with mode 0600, and 0640 is expected afterwards: a mode
    // in the archive replaces that of an overwritten file.
    WriteFile(out_ + "/old", "old");
    ::chmod((out_ + "/old").c_str(), 0600);
    ::umask(mask);
    ZipArchive a;
    for (const Case& c : cases) {
      ZipMember m = FileMember(c.name, c.name);
      m.external_attributes = UnixAttributes(0100000 | c.mode);
      a.members.push_back(m);
    }
    Write(a);
    UnpackArchive(archive_, out_);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(ReadFile(out_ + "/" + c.name), c.name);
      EXPECT_EQ(ModeOf(out_ + "/" + c.name) & 07777, c.mode);
    }
  }
}

TEST_F(Unpack, ModesFromTheArchiveOverrideADefaultAcl) {
  // A default ACL of user::rw- group::r-- other::--- on the output
  // directory: files created in it lose the bits that it lacks.
  std::filesystem::create_directory(out_);
  // One entry of the kernel's ACL attribute takes eight bytes: a 16-bit tag and 16-bit
  // permissions, both little-endian, then a 32-bit id. The id stays at all ones, which marks it as
  // undefined, because the owner, group and other entries name nobody.
  const auto entry = [](std::uint16_t tag, std::uint16_t perm) {
    std::string e(8, '\xff');
    e[0] = static_cast<char>(tag & 0xFF);
    e[1] = static_cast<char>(tag >> 8);
    e[2] = static_cast<char>(perm);
    e[3] = 0;
    return e;
  };
  // The attribute is a four-byte version, 2, followed by three entries, 28 bytes in all. The
  // length is passed explicitly because the version holds zero bytes, at which a plain C string
  // would end.
  const std::string acl =
      std::string("\x02\0\0\0", 4) + entry(0x01, 6) + entry(0x04, 4) + entry(0x20, 0);
  // Any failure to set the attribute skips the test, since without the ACL the expectations below
  // would not exercise it.
  if (::setxattr(out_.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "no ACLs on this file system";
  }
  ZipArchive a;
  for (const char* name : {"one", "two"}) {
    ZipMember m = FileMember(name, name);
    m.external_attributes = UnixAttributes(0100644);
    a.members.push_back(m);
  }
  ZipMember plain = FileMember("plain", "plain");
  plain.external_attributes = 0;
  a.members.push_back(plain);
  Write(a);
  UnpackArchive(archive_, out_);
  // The ACL denies others everything, so a file just created here cannot have the read bit for
  // others; 0644 is reached only if the mode is set after creation.
  EXPECT_EQ(ModeOf(out_ + "/one") & 07777, 0644u);
  EXPECT_EQ(ModeOf(out_ + "/two") & 07777, 0644u);
  EXPECT_EQ(ModeOf(out_ + "/plain") & 07777, 0640u);  // no mode: the creation decides
}

// DOS dates carry no zone, so the fields are read as local time: 12:34:56 in this zone is 09:34:56
// UTC, hence the subtraction of kZone. DOS times count in steps of two seconds, which is why the
// seconds in the table are even.
TEST_F(Unpack, DatesAreClampedAndTakenAsLocalTime) {
  ScopedTimeZone tz("XYZ-3");  // three hours east of UTC, no daylight saving
  constexpr int kZone = 3 * 3600;
  struct Case {
    std::string name;
    std::uint16_t date, time;
    std::time_t expected;
  };
  // A field out of range moves to the nearest valid value instead of rolling over: month 13 or 15
  // becomes December of the same year, day 0 becomes day 1, and 30 February 2021 becomes the 28th.
  // All zeros give 1 January 1980.
  const std::vector<Case> cases = {
      {"plain", DosDate(2021, 6, 15), DosTime(12, 34, 56), Utc(2021, 6, 15, 12, 34, 56) - kZone},
      {"zeros", 0, 0, Utc(1980, 1, 1, 0, 0, 0) - kZone},
      {"month-13", DosDate(2001, 13, 5), 0, Utc(2001, 12, 5, 0, 0, 0) - kZone},
      {"month-15", DosDate(2001, 15, 5), 0, Utc(2001, 12, 5, 0, 0, 0) - kZone},
      {"day-0", DosDate(2001, 3, 0), 0, Utc(2001, 3, 1, 0, 0, 0) - kZone},
      {"feb-30", DosDate(2021, 2, 30), 0, Utc(2021, 2, 28, 0, 0, 0) - kZone},
      {"leap-feb-31", DosDate(2020, 2, 31), 0, Utc(2020, 2, 29, 0, 0, 0) - kZone},
      {"april-31", DosDate(2019, 4, 31), DosTime(23, 59, 58), Utc(2019, 4, 30, 23, 59, 58) - kZone},
  };
  ZipArchive a;
  for (const Case& c : cases) {
    ZipMember m = FileMember(c.name, c.name);
    m.dos_date = c.date;
    m.dos_time = c.time;
    a.members.push_back(m);
  }
  ZipMember dir = DirMember("dated/");
  dir.dos_date = DosDate(2010, 10, 10);
  dir.dos_time = DosTime(10, 10, 10);
  a.members.push_back(dir);
  ZipMember late = FileMember("hour-24", "x");
  late.dos_date = DosDate(2015, 7, 4);
  // The hour occupies the top five bits of a DOS time, which can hold up to 31, so 24 fits the
  // field although no such hour exists.
  late.dos_time = static_cast<std::uint16_t>(24 << 11);
  a.members.push_back(late);
  Write(a);
  // The clock is read on both sides of the unpack, because the time of day given to "hour-24" can
  // only be known to lie between the two.
  const std::time_t before = std::time(nullptr);
  UnpackArchive(archive_, out_);
  const std::time_t after = std::time(nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MtimeOf(out_ + "/" + c.name), c.expected);
  }
  EXPECT_EQ(MtimeOf(out_ + "/dated"), Utc(2010, 10, 10, 10, 10, 10) - kZone);
  // An impossible hour keeps the date and takes the current time of day.
  const auto time_of_day = [](std::time_t t) { return (t + kZone) % 86400; };
  const std::time_t midnight = Utc(2015, 7, 4, 0, 0, 0) - kZone;
  const std::time_t got = MtimeOf(out_ + "/hour-24") - midnight;
  if (time_of_day(before) <= time_of_day(after)) {  // not across midnight
    EXPECT_GE(got, time_of_day(before));
    EXPECT_LE(got, time_of_day(after));
  }
}

TEST_F(Unpack, DatesFollowAChangeOfOffsetInsideAnHour) {
  // Daylight saving time begins and ends at 00:30, so the hour that holds
  // the change has two offsets from UTC.
  ScopedTimeZone tz("AAA0BBB,M3.5.0/0:30,M10.5.0/0:30");
  struct Case {
    std::string name;
    std::uint16_t date, time;
    std::time_t expected;
  };
  // On 28 March the clock jumps from 00:30 to 01:30, so 00:10 is still UTC while 01:40 is one hour
  // ahead and means 00:40 UTC. On 31 October it falls back from 00:30 to 23:30 of the day before,
  // so 00:40 occurs once, with no offset.
  const std::vector<Case> cases = {
      {"spring-before", DosDate(2021, 3, 28), DosTime(0, 10, 0), Utc(2021, 3, 28, 0, 10, 0)},
      {"spring-after", DosDate(2021, 3, 28), DosTime(1, 40, 0), Utc(2021, 3, 28, 0, 40, 0)},
      {"spring-after-late", DosDate(2021, 3, 28), DosTime(1, 59, 58), Utc(2021, 3, 28, 0, 59, 58)},
      {"autumn-after", DosDate(2021, 10, 31), DosTime(0, 40, 0), Utc(2021, 10, 31, 0, 40, 0)},
      {"summer", DosDate(2021, 7, 1), DosTime(12, 0, 0), Utc(2021, 7, 1, 11, 0, 0)},
  };
  ZipArchive a;
  for (const Case& c : cases) {
    ZipMember m = FileMember(c.name, c.name);
    m.dos_date = c.date;
    m.dos_time = c.time;
    a.members.push_back(m);
  }
  Write(a);
  UnpackArchive(archive_, out_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MtimeOf(out_ + "/" + c.name), c.expected);
  }
}

TEST_F(Unpack, TheLaterOfTwoMembersWithOneNameWins) {
  ZipArchive a;
  a.members = {FileMember("dup", "first"), FileMember("dup", "second", 0)};
  Write(a);
  UnpackArchive(archive_, out_);
  EXPECT_EQ(ReadFile(out_ + "/dup"), "second");
  // The full listing also shows that no temporary or renamed copy stays beside the file.
  EXPECT_EQ(Listing(out_), (std::set<std::string>{"dup"}));
}

TEST_F(Unpack, OutputDirWithOrWithoutSlashAndMissingParentsAreAllTheSame) {
  ZipArchive a;
  a.members = {FileMember("x", "x"), FileMember("a/b/c.dat", "c")};
  Write(a);
  // The first two spellings name one directory, so the second pass also overwrites the files of
  // the first. The last one needs p, q and r to be created on the way.
  for (const std::string& dir : {out_, out_ + "/", scratch_ / "p/q/r"}) {
    SCOPED_TRACE(dir);
    UnpackArchive(archive_, dir);
    const std::string base = dir.back() == '/' ? dir : dir + "/";
    EXPECT_EQ(ReadFile(base + "x"), "x");
    EXPECT_EQ(ReadFile(base + "a/b/c.dat"), "c");
  }
}

// Joining an empty directory and a member name with a slash would give a path at the root. Both
// the plain name and the one with a leading slash must land in the working directory instead.
TEST_F(Unpack, AnEmptyOutputDirIsTheWorkingDirectoryNotTheRoot) {
  const std::string cwd = scratch_ / "cwd";
  std::filesystem::create_directory(cwd);
  ZipArchive a;
  a.members = {FileMember("x", "x"), FileMember("/tavrik-root-test", "must not reach /")};
  Write(a);
  const auto saved = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is restored on the normal path and
  // also before an exception is passed on; tests that run later would otherwise inherit it.
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  try {
    UnpackArchive(archive_, "");
  } catch (...) {
    ASSERT_EQ(::chdir(saved.c_str()), 0);
    throw;
  }
  ASSERT_EQ(::chdir(saved.c_str()), 0);
  EXPECT_EQ(ReadFile(cwd + "/x"), "x");
  EXPECT_EQ(ReadFile(cwd + "/tavrik-root-test"), "must not reach /");
  EXPECT_FALSE(Exists("/tavrik-root-test"));
}

// An archive with no members is valid and raises no error, but the output directory is not even
// created.
TEST_F(Unpack, AnArchiveWithoutMembersWritesNothing) {
  Write(ZipArchive{});
  UnpackArchive(archive_, out_);
  EXPECT_FALSE(Exists(out_));
}

TEST_F(Unpack, StoredDataIsNotCheckedAndDeflatedDataIsDecodedPastWrongSizes) {
  ZipArchive a;
  ZipMember stored = FileMember("stored", "altered", 0);
  stored.crc = 12345;  // stored data gets no CRC-32 test
  // Random bytes hardly compress, so the deflated stream is far longer than the 10 bytes claimed
  // below. Decoding has to go on to the end of the stream to yield the full content.
  ZipMember deflated = FileMember("deflated", RandomBytes(300000, 3) + std::string(100000, 'a'));
  deflated.local_compressed_size = 10;  // sizes neither bound nor check decoding
  a.members = {stored, deflated};
  Write(a);
  UnpackArchive(archive_, out_);
  EXPECT_EQ(ReadFile(out_ + "/stored"), "altered");
  EXPECT_EQ(ReadFile(out_ + "/deflated"), a.members[1].content);
}

TEST_F(Unpack, StoredMemberWithADataDescriptorTakesItsSizeFromTheCentralDirectory) {
  // Writers that stream set flag bit 3 and leave the local sizes zero; the
  // real size is only in the central directory. Without that flag a local
  // size of zero still copies nothing.
  ZipArchive a;
  ZipMember described = FileMember("described", "streamed content", 0);
  described.flags = 0x0008;
  described.local_compressed_size = 0;
  // Both members have a local size of zero, and flag bit 3 decides what that means: with it all 16
  // bytes of "streamed content" are copied, without it the file is created but stays empty.
  ZipMember empty_local = FileMember("empty-local", "never copied", 0);
  empty_local.local_compressed_size = 0;
  a.members = {described, empty_local};
  Write(a);
  UnpackArchive(archive_, out_);
  EXPECT_EQ(ReadFile(out_ + "/described"), "streamed content");
  EXPECT_EQ(ReadFile(out_ + "/empty-local"), "");
}

}  // namespace
