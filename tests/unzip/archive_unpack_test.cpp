#include "unzip/archive_unpack.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>

#include "support/files.h"
#include "support/lock_holder.h"
#include "support/scratch_dir.h"
#include "support/tree_snapshot.h"
#include "unzip/unpack_test_util.h"

namespace {

using namespace testing_support;
using unzip::UnpackArchive;

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

std::set<std::string> Listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.insert(e.path().string().substr(dir.size() + 1));
  }
  return names;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

class Unpack : public ::testing::Test {
 protected:
  void SetUp() override { old_umask_ = ::umask(022); }
  void TearDown() override { ::umask(old_umask_); }
  void Write(const ZipArchive& a) { WriteFile(archive_, BuildZip(a)); }

  ScratchDir scratch_;
  std::string archive_ = scratch_ / "a.zip";
  std::string out_ = scratch_ / "out";
  mode_t old_umask_ = 0;
};

// ---------------------------------------------------------------------------
// Failures of the directory structures: raised before anything is written.

TEST_F(Unpack, ValidationFailuresRaiseTheirErrorAndWriteNothing) {
  const auto valid = [] {
    ZipArchive a;
    a.members = {FileMember("x", "x"), FileMember("y", "y"), FileMember("z", "z")};
    return a;
  };
  const std::string corrupt = "Corrupt ZIP file " + archive_ + ".";
  struct Case {
    std::string what;
    std::function<std::string()> bytes;  // written to the archive path
    std::string path;                    // empty: archive_
    std::string class_name, message;
  };
  const std::string missing = scratch_ / "missing.zip";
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
         a.comment_length = 4;
         return BuildZip(a);
       },
       "", "EZipError", corrupt},
      {"end record too far from the end",
       [&] {
         ZipArchive a = valid();
         a.trailing = std::string(65686 - 22 + 1, 'T');
         return BuildZip(a);
       },
       "", "EZipError", corrupt},
      {"wrong signature in the second central header",
       [&] {
         ZipArchive a = valid();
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
         a.locator_offset = 0;
         return BuildZip(a);
       },
       "", "EZipError", corrupt},
      {"ZIP64 locator offset above 2^63-1",
       [&] {
         ZipArchive a = valid();
         a.zip64_end = true;
         a.locator_offset = 9223372036854775808ULL;
         return BuildZip(a);
       },
       "", "EZipError",
       "Position/offset 9223372036854775808 is larger than maximum supported 9223372036854775807."},
      {"ZIP64 directory offset above 2^63-1",
       [&] {
         ZipArchive a = valid();
         a.zip64_end = true;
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
         a.locator_offset = 1ULL << 40;
         return BuildZip(a);
       },
       "", "EReadError", "Stream read error"},
      {"entries on this disk differ from total",
       [&] {
         ZipArchive a = valid();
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
         a.zip64_entries_this_disk = a.zip64_total_entries = 2147483648ULL;
         return BuildZip(a);
       },
       "", "EZipError", "Encountered 2147483648 file entries; maximum supported is 2147483647."},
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
         a.directory_offset = static_cast<std::uint32_t>(BuildZip(a).size() - 22 - 10);
         return BuildZip(a);
       },
       "", "EReadError", "Stream read error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    if (c.bytes) WriteFile(archive_, c.bytes());
    const std::string path =
        c.what == "empty archive path" ? "" : (c.path.empty() ? archive_ : c.path);
    const auto before = SnapshotTree(scratch_.path());
    ExpectError([&] { UnpackArchive(path, out_); }, c.class_name, c.message);
    EXPECT_FALSE(Exists(out_));
    EXPECT_EQ(SnapshotTree(scratch_.path()), before);
  }
}

// ---------------------------------------------------------------------------
// Failures at one member: earlier members stay, later ones are untouched.

TEST_F(Unpack, MemberFailuresKeepEarlierMembersAndLeaveLaterOnesUntouched) {
  const std::string big = RandomBytes(200000, 7);
  struct Case {
    std::string what;
    std::function<void(ZipMember&)> damage;
    std::string class_name, message;
    std::set<std::string> extra = {};  // entries the failing member legitimately makes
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
      {"output path names a directory",
       [](ZipMember& m) { m = FileMember("d/", "x"); },
       "EFCreateError",
       "Unable to create file \"" + out_ + "/d/\"",
       {"d"}},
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
    EXPECT_EQ(ReadFile(out_ + "/one"), "1");
    EXPECT_EQ(ReadFile(out_ + "/sub/two"), "2");
    EXPECT_EQ(ReadFile(out_ + "/four"), "old4");
    std::set<std::string> expected = {"one", "sub", "sub/two", "four"};
    expected.insert(c.extra.begin(), c.extra.end());
    EXPECT_EQ(Listing(out_), expected);
  }
}

// ---------------------------------------------------------------------------
// Path safety: nothing outside the output directory changes.

TEST_F(Unpack, NothingOutsideTheOutputDirectoryIsEverWritten) {
  const std::string outside = scratch_ / "outside";
  struct Case {
    std::string what;
    std::vector<ZipMember> members;
    std::string class_name;  // empty: succeeds
    std::function<void()> prepare = nullptr;
  };
  const std::vector<Case> cases = {
      {"../x", {FileMember("../x", "evil")}, "EZipError"},
      {"a/../../x", {FileMember("a/../../x", "evil")}, "EZipError"},
      {"..", {DirMember("../")}, "EZipError"},
      {"NUL in a name", {FileMember(std::string("x\0/../../y", 10), "evil")}, "EZipError"},
      {"absolute link target", {LinkMember("l", outside)}, "EZipError"},
      {"climbing link target", {LinkMember("l", "../outside")}, "EZipError"},
      {"climbing deflated link target", {LinkMember("l", "a/../../outside", 8)}, "EZipError"},
      {"NUL in a link target", {LinkMember("l", std::string("ok\0/..", 6))}, "EZipError"},
      {"a name that begins with / stays inside", {FileMember("/x", "inside")}, ""},
      {"a link member and a member through it",
       {DirMember("sub/"), LinkMember("l", "sub"), FileMember("l/f", "via link")},
       ""},
      {"an existing link to outside and a file through it",
       {FileMember("esc/f", "evil")},
       "EFCreateError",
       [&] { std::filesystem::create_directory_symlink(outside, out_ + "/esc"); }},
      {"an existing relative link that climbs out",
       {FileMember("esc/f", "evil")},
       "EFCreateError",
       [&] { std::filesystem::create_directory_symlink("../outside", out_ + "/esc"); }},
      {"an existing link to an outside file",
       {FileMember("file", "evil")},
       "EFCreateError",
       [&] { std::filesystem::create_symlink(outside + "/secret", out_ + "/file"); }},
      {"an existing dangling link to outside",
       {FileMember("dangling", "evil")},
       "EFCreateError",
       [&] { std::filesystem::create_symlink(outside + "/new", out_ + "/dangling"); }},
      {"directories and links through an outside link are not made",
       {DirMember("esc/newdir/"), LinkMember("esc/l", "x"), FileMember("ok", "fine")},
       "",
       [&] { std::filesystem::create_directory_symlink(outside, out_ + "/esc"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directory(out_);
    std::filesystem::create_directory(outside);
    WriteFile(outside + "/secret", "secret");
    WriteFile(scratch_ / "x", "x outside");
    if (c.prepare) c.prepare();
    ZipArchive a;
    a.members = c.members;
    Write(a);
    auto before = SnapshotTree(scratch_.path());
    bool failed = false;
    try {
      UnpackArchive(archive_, out_);
    } catch (const common::Exception& e) {
      failed = true;
      EXPECT_EQ(e.ClassName(), c.class_name) << e.message();
    }
    EXPECT_EQ(failed, !c.class_name.empty());
    auto after = SnapshotTree(scratch_.path());
    std::erase_if(before, [](const auto& e) { return e.first.rfind("/out/", 0) == 0; });
    std::erase_if(after, [](const auto& e) { return e.first.rfind("/out/", 0) == 0; });
    EXPECT_EQ(after, before);
  }
  // The two that succeed wrote inside.
}

TEST_F(Unpack, ALinkMembersDirectoryIsNeverCreatedForIt) {
  ZipArchive a;
  a.members = {FileMember("first", "first"), LinkMember("missing/l", "target"),
               LinkMember("deeper/still/l", "target", 8), LinkMember("first/l", "target"),
               FileMember("last", "last")};
  Write(a);
  UnpackArchive(archive_, out_);
  EXPECT_EQ(Listing(out_), (std::set<std::string>{"first", "last"}));
}

TEST_F(Unpack, ANameThatBeginsWithSlashAndAMemberThroughALinkLandInside) {
  ZipArchive a;
  a.members = {FileMember("/x", "inside"), DirMember("sub/"), LinkMember("l", "sub"),
               FileMember("l/f", "via link")};
  Write(a);
  UnpackArchive(archive_, out_);
  EXPECT_EQ(ReadFile(out_ + "/x"), "inside");
  EXPECT_EQ(std::filesystem::read_symlink(out_ + "/l"), "sub");
  EXPECT_EQ(ReadFile(out_ + "/sub/f"), "via link");
}

// ---------------------------------------------------------------------------
// Kinds, modes, dates, names.

TEST_F(Unpack, KindsAndModesFollowHostAndAttributes) {
  struct Case {
    std::string name;
    std::uint8_t host;
    std::uint32_t attributes;
    char kind;  // f, d, l
    mode_t mode;
  };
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
        EXPECT_EQ(mode & 07777, c.mode);
        break;
      case 'd':
        EXPECT_TRUE(S_ISDIR(mode));
        EXPECT_EQ(mode & 07777, c.mode);
        break;
      default:
        EXPECT_TRUE(S_ISLNK(mode));
        EXPECT_EQ(std::filesystem::read_symlink(out_ + "/" + c.name), "target");
    }
  }
}

TEST_F(Unpack, ANameEndingInSlashWithFileAttributesCreatesTheDirectoryAndFails) {
  ZipArchive a;
  a.members = {FileMember("d/", "x")};
  Write(a);
  ExpectError([&] { UnpackArchive(archive_, out_); }, "EFCreateError",
              "Unable to create file \"" + out_ + "/d/\"");
  EXPECT_TRUE(S_ISDIR(ModeOf(out_ + "/d")));
}

TEST_F(Unpack, AttributesOfZeroKeepAnOverwrittenFilesMode) {
  std::filesystem::create_directory(out_);
  WriteFile(out_ + "/keep", "old");
  ::chmod((out_ + "/keep").c_str(), 0604);
  ZipArchive a;
  ZipMember m = FileMember("keep", "new");
  m.external_attributes = 0;
  a.members = {m};
  Write(a);
  UnpackArchive(archive_, out_);
  EXPECT_EQ(ReadFile(out_ + "/keep"), "new");
  EXPECT_EQ(ModeOf(out_ + "/keep") & 07777, 0604u);
}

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
  EXPECT_EQ(ModeOf(out_ + "/a") & 07777, 0750u);
  EXPECT_EQ(ModeOf(out_ + "/a/b") & 07777, 0750u);
  EXPECT_EQ(ModeOf(out_ + "/e") & 07777, 0750u);
}

TEST_F(Unpack, ModesFromTheArchiveAreSetWhateverTheUmask) {
  struct Case {
    std::string name;
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"d/first", 0644}, {"d/second", 0644}, {"d/own", 0600},   {"d/exec", 0755},
      {"e/first", 0644}, {"top", 0751},      {"d/again", 0644}, {"old", 0640},
  };
  for (const mode_t mask : {mode_t{077}, mode_t{0}, mode_t{022}}) {
    SCOPED_TRACE(mask);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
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
  const auto entry = [](std::uint16_t tag, std::uint16_t perm) {
    std::string e(8, '\xff');
    e[0] = static_cast<char>(tag & 0xFF);
    e[1] = static_cast<char>(tag >> 8);
    e[2] = static_cast<char>(perm);
    e[3] = 0;
    return e;
  };
  const std::string acl =
      std::string("\x02\0\0\0", 4) + entry(0x01, 6) + entry(0x04, 4) + entry(0x20, 0);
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
  EXPECT_EQ(ModeOf(out_ + "/one") & 07777, 0644u);
  EXPECT_EQ(ModeOf(out_ + "/two") & 07777, 0644u);
  EXPECT_EQ(ModeOf(out_ + "/plain") & 07777, 0640u);  // no mode: the creation decides
}

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::time_t MtimeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtime;
}

std::time_t Utc(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return ::timegm(&tm);
}

TEST_F(Unpack, DatesAreClampedAndTakenAsLocalTime) {
  ScopedTimeZone tz("XYZ-3");  // three hours east of UTC, no daylight saving
  constexpr int kZone = 3 * 3600;
  struct Case {
    std::string name;
    std::uint16_t date, time;
    std::time_t expected;
  };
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
  late.dos_time = static_cast<std::uint16_t>(24 << 11);
  a.members.push_back(late);
  Write(a);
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
  EXPECT_EQ(Listing(out_), (std::set<std::string>{"dup"}));
}

TEST_F(Unpack, OutputDirWithOrWithoutSlashAndMissingParentsAreAllTheSame) {
  ZipArchive a;
  a.members = {FileMember("x", "x"), FileMember("a/b/c.dat", "c")};
  Write(a);
  for (const std::string& dir : {out_, out_ + "/", scratch_ / "p/q/r"}) {
    SCOPED_TRACE(dir);
    UnpackArchive(archive_, dir);
    const std::string base = dir.back() == '/' ? dir : dir + "/";
    EXPECT_EQ(ReadFile(base + "x"), "x");
    EXPECT_EQ(ReadFile(base + "a/b/c.dat"), "c");
  }
}

TEST_F(Unpack, AnEmptyOutputDirIsTheWorkingDirectoryNotTheRoot) {
  const std::string cwd = scratch_ / "cwd";
  std::filesystem::create_directory(cwd);
  ZipArchive a;
  a.members = {FileMember("x", "x"), FileMember("/tavrik-root-test", "must not reach /")};
  Write(a);
  const auto saved = std::filesystem::current_path();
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

TEST_F(Unpack, AnArchiveWithoutMembersWritesNothing) {
  Write(ZipArchive{});
  UnpackArchive(archive_, out_);
  EXPECT_FALSE(Exists(out_));
}

TEST_F(Unpack, StoredDataIsNotCheckedAndDeflatedDataIsDecodedPastWrongSizes) {
  ZipArchive a;
  ZipMember stored = FileMember("stored", "altered", 0);
  stored.crc = 12345;  // stored data gets no CRC-32 test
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
  ZipMember empty_local = FileMember("empty-local", "never copied", 0);
  empty_local.local_compressed_size = 0;
  a.members = {described, empty_local};
  Write(a);
  UnpackArchive(archive_, out_);
  EXPECT_EQ(ReadFile(out_ + "/described"), "streamed content");
  EXPECT_EQ(ReadFile(out_ + "/empty-local"), "");
}

// ---------------------------------------------------------------------------
// The output file is replaced only once its member is verified.

TEST_F(Unpack, AFailedMemberLeavesTheExistingFileByteForByteAndNoTemporaryFile) {
  const std::string good = RandomBytes(100000, 11);
  struct Case {
    std::string what;
    std::function<void(ZipMember&)> damage;
  };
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
    const std::time_t mtime = MtimeOf(out_ + "/sig.dat");
    ZipArchive a;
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
  EXPECT_EQ(Listing(out_), (std::set<std::string>{"locked"}));
}

TEST_F(Unpack, AnArchiveLockedExclusivelyByAnotherProcessCannotBeOpened) {
  ZipArchive a;
  a.members = {FileMember("x", "x")};
  Write(a);
  const testing_support::LockHolder holder(archive_, testing_support::LockHolder::Kind::kExclusive);
  ExpectError([&] { UnpackArchive(archive_, out_); }, "EFOpenError",
              "Unable to open file \"" + archive_ + "\"");
  EXPECT_FALSE(Exists(out_));
}

TEST_F(Unpack, AFileTheProcessMayNotWriteRaisesCreateError) {
  // A read-only file left by an earlier extraction, and one in a directory
  // the process may not write.
  std::filesystem::create_directories(out_ + "/closed");
  WriteFile(out_ + "/ro", "old");
  ::chmod((out_ + "/ro").c_str(), 0544);
  ::chmod(out_.c_str(), 0777);
  ::chmod((out_ + "/closed").c_str(), 0555);
  ::chmod(scratch_.path().c_str(), 0755);
  ZipArchive a;
  a.members = {FileMember("ro", "new")};
  Write(a);
  ZipArchive b;
  b.members = {FileMember("closed/new", "new")};
  WriteFile(scratch_ / "b.zip", BuildZip(b));
  ::chmod(archive_.c_str(), 0644);
  ::chmod((scratch_ / "b.zip").c_str(), 0644);
  const auto run = [&](const std::string& archive) -> std::string {
    if (::geteuid() != 0) {
      try {
        UnpackArchive(archive, out_);
      } catch (const common::Exception& e) {
        return std::string(e.ClassName()) + ": " + e.message();
      }
      return "ok";
    }
    // Root may write anything: try as an ordinary user in a child.
    int fds[2];
    if (::pipe(fds) != 0) return "pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string result = "ok";
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) result = "setuid failed";
      try {
        if (result == "ok") UnpackArchive(archive, out_);
      } catch (const common::Exception& e) {
        result = std::string(e.ClassName()) + ": " + e.message();
      }
      (void)!::write(fds[1], result.data(), result.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string result;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) {
      result.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status;
    ::waitpid(pid, &status, 0);
    return result;
  };
  EXPECT_EQ(run(archive_), "EFCreateError: Unable to create file \"" + out_ + "/ro\"");
  EXPECT_EQ(run(scratch_ / "b.zip"),
            "EFCreateError: Unable to create file \"" + out_ + "/closed/new\"");
  EXPECT_EQ(ReadFile(out_ + "/ro"), "old");
  EXPECT_FALSE(Exists(out_ + "/closed/new"));
}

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
    ASSERT_EQ(::chown((out_ + "/d").c_str(), kUser, kUser), 0);
  }
  ::chmod((out_ + "/d").c_str(), 0333);
  std::time_t expected = 0;
  {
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
    const pid_t pid = ::fork();
    if (pid == 0) {
      int code = 1;
      if (::setgid(kUser) == 0 && ::setuid(kUser) == 0) {
        try {
          UnpackArchive(archive_, out_);
          code = 0;
        } catch (...) {
          code = 2;
        }
      }
      ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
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
  m.external_attributes = 0;
  a.members = {m};
  Write(a);
  UnpackArchive(archive_, out_);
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
  std::thread reader([&] {
    char buffer[4096];
    for (int polls = 0; polls < 6000; ++polls) {
      pollfd p{read_end, POLLIN, 0};
      if (::poll(&p, 1, 10) < 0) break;
      const ssize_t n = ::read(read_end, buffer, sizeof buffer);
      if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
      // The end of the data: the writer has come and gone.
      if (n == 0 && !received.empty()) break;
    }
    ::close(read_end);
  });
  ZipArchive a;
  a.members = {FileMember("pipe", std::string(100000, 'p'))};
  Write(a);
  try {
    UnpackArchive(archive_, out_);
  } catch (const common::Exception& e) {
    ADD_FAILURE() << e.message();
  }
  // Releases the reader should the extraction never have opened the pipe.
  const int wake = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (wake >= 0) ::close(wake);
  reader.join();
  EXPECT_EQ(received, std::string(100000, 'p'));
  EXPECT_TRUE(S_ISFIFO(ModeOf(fifo)));
}

}  // namespace
