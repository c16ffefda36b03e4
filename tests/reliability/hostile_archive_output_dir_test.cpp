// Archives made to damage the directory they are unpacked into: its own
// mode and dates, the caller's files in it, members sharing their data, and
// named pipes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "support/error_checks.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/tree_snapshot.h"
#include "support/zip_builder.h"
#include "unzip/archive_unpack.h"

namespace {

using namespace testing_support;
using unzip::UnpackArchive;

// Passed as the third argument of UnpackArchive to protect these names. The tests below create the
// first two in the output directory but not avvdat.ini, so a protected name with no file behind it
// is covered too.
const std::vector<std::string> kOwnFiles = {"tavrik-update", "tavrik.conf", "avvdat.ini"};

// The name is quoted as the archive spells it, so "./tavrik.conf" keeps its "./" in the message.
std::string OwnFileRefusal(const std::string& name) {
  return "Cannot unzip item \"" + name + "\" : its name is one of the program's own files.";
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. If the call fails,
// the test is marked failed and a zeroed struct is returned.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The mode includes the file type bits: 040777 is a directory with 0777, 0100666 a regular file
// with 0666. The fixed date in 2011 lets a test tell a date restored from the archive from one set
// by writing now.
ZipMember WithMode(ZipMember m, std::uint32_t mode) {
  m.external_attributes = UnixAttributes(mode);
  m.dos_date = DosDate(2011, 11, 11);
  return m;
}

// Gives a test an empty output directory of mode 0750 and an archive path beside it. Write()
// replaces the archive but leaves the output directory alone, so tests that loop over cases clean
// or recreate it themselves where a case can leave something behind.
class HostileUnpack : public ::testing::Test {
 protected:
  void SetUp() override {
    // With no umask, missing write bits in a result must come from the unpacking. A usual umask of
    // 022 would turn 0777 into 0755 by itself and hide a failure. The umask belongs to the whole
    // process, so TearDown() puts it back.
    old_umask_ = ::umask(0);
    std::filesystem::create_directory(out_);
    ::chmod(out_.c_str(), 0750);
  }
  void TearDown() override { ::umask(old_umask_); }
  void Write(const std::vector<ZipMember>& members) {
    ZipArchive a;
    a.members = members;
    WriteFile(archive_, BuildZip(a));
  }

  // Must stay the first member: the initializers of archive_ and out_ build their paths from it,
  // and members are initialized in declaration order.
  ScratchDir scratch_;
  std::string archive_ = scratch_ / "a.zip";
  std::string out_ = scratch_ / "out";
  mode_t old_umask_ = 0;
};

TEST_F(HostileUnpack, TheOutputDirectoryKeepsItsModeAndDatesWhateverNameReachesIt) {
  // An entry with MS-DOS attributes instead of a Unix mode: 0x10 marks a directory and 0x01
  // read-only, which together give 0x11.
  ZipMember dos_read_only = DirMember("./");
  dos_read_only.host = 0;
  dos_read_only.external_attributes = 0x11;
  struct Case {
    std::string what;
    std::vector<ZipMember> members;
  };
  const std::vector<Case> cases = {
      {"./ 0777", {WithMode(DirMember("./"), 040777)}},
      {"./ 0000", {WithMode(DirMember("./"), 040000)}},
      {"/", {WithMode(DirMember("/"), 040777)}},
      {"empty name", {WithMode(DirMember(""), 040700)}},
      {".", {WithMode(DirMember("."), 040777)}},
      {"./.", {WithMode(DirMember("./."), 040777)}},
      {"//", {WithMode(DirMember("//"), 040000)}},
      {"MS-DOS read-only ./", {dos_read_only}},
      {"a link to . and a directory through it",
       {LinkMember("l", "."), WithMode(DirMember("l/"), 040000)}},
      {"a link to ./ and a directory through it",
       {LinkMember("l", "./"), WithMode(DirMember("l/./"), 040777)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ZipMember> members = c.members;
    // The ordinary file comes last, so its content shows that unpacking went on past the odd name
    // and could still write to the directory.
    members.push_back(FileMember("f", "after"));
    Write(members);
    // Taken before unpacking, so a directory dated by the write of "f" is at or after it, while
    // the 2011 date from the archive would be before it.
    const std::time_t started = std::time(nullptr);
    UnpackArchive(archive_, out_);
    const struct stat st = StatOf(out_);
    // 0750 is set once, in SetUp(), and the directory is shared by the cases. A mode changed by
    // one case would therefore show in the later ones as well.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // Writing "f" dated it now, not with the member's date.
    EXPECT_GE(st.st_mtime, started);
    EXPECT_EQ(ReadFile(out_ + "/f"), "after");
    std::filesystem::remove(out_ + "/f");
    // Most cases have no link; remove() then just returns false.
    std::filesystem::remove(out_ + "/l");
  }
}

TEST_F(HostileUnpack, NoModeFromTheArchiveLetsGroupOrOthersWrite) {
  // An existing file with a mode of its own: it has to end with the archive's mode after masking,
  // 0640, and not keep 0600.
  WriteFile(out_ + "/old", "old");
  ::chmod((out_ + "/old").c_str(), 0600);
  Write({WithMode(FileMember("open", "open"), 0100777),
         WithMode(FileMember("shared", "shared"), 0100666),
         WithMode(FileMember("old", "new"), 0100662), WithMode(DirMember("d/"), 040777),
         WithMode(FileMember("d/x", "x", 0), 0104775)});
  UnpackArchive(archive_, out_);
  // The expected modes are the archive's without the group and other write bits (022): 0777 gives
  // 0755, 0666 gives 0644 and 0662 gives 0640. The set-user-ID bit of 04775 goes too, leaving
  // 0755.
  EXPECT_EQ(StatOf(out_ + "/open").st_mode & 07777, 0755u);
  EXPECT_EQ(StatOf(out_ + "/shared").st_mode & 07777, 0644u);
  EXPECT_EQ(StatOf(out_ + "/old").st_mode & 07777, 0640u);
  EXPECT_EQ(StatOf(out_ + "/d").st_mode & 07777, 0755u);
  EXPECT_EQ(StatOf(out_ + "/d/x").st_mode & 07777, 0755u);
}

TEST_F(HostileUnpack, AFolderOfDotsOtherThanOneIsAnOrdinaryName) {
  // The folder ".../" is listed after the file inside it, so its mode must reach a folder that
  // already exists by then.
  Write({FileMember(".../f", "in dots"), WithMode(DirMember(".../"), 040700),
         WithMode(DirMember("..../"), 040000), FileMember("a/.../g", "deeper")});
  const std::time_t started = std::time(nullptr);
  UnpackArchive(archive_, out_);
  EXPECT_EQ(ReadFile(out_ + "/.../f"), "in dots");
  EXPECT_EQ(ReadFile(out_ + "/a/.../g"), "deeper");
  EXPECT_EQ(StatOf(out_ + "/...").st_mode & 07777, 0700u);
  // The mode 0000 is really applied here, so the test ends by opening the folder again; without
  // that, a user other than root could not list it when cleaning up.
  EXPECT_EQ(StatOf(out_ + "/....").st_mode & 07777, 0000u);
  // Dropping "..." from the path as if it were "." would put the files here, directly in the
  // output directory.
  EXPECT_FALSE(Exists(out_ + "/f"));
  EXPECT_FALSE(Exists(out_ + "/g"));
  const struct stat st = StatOf(out_);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_GE(st.st_mtime, started);
  ::chmod((out_ + "/....").c_str(), 0700);
}

TEST_F(HostileUnpack, AMemberNamedLikeAnOwnFileIsRefusedBeforeAnythingIsWritten) {
  // The protected name is reached plainly, behind "./" or "/", as a directory, as the parent of
  // another member and as a link.
  const std::vector<ZipMember> cases = {
      FileMember("tavrik.conf", "digest\n1\n"),
      FileMember("./tavrik.conf", "digest\n1\n"),
      FileMember("/tavrik-update", "#!/bin/sh\n"),
      DirMember("avvdat.ini/"),
      DirMember("./avvdat.ini/sub/"),
      FileMember("avvdat.ini/x", "x"),
      LinkMember("tavrik.conf", "avvscan.dat"),
      LinkMember("avvdat.ini", "sub"),
      // The name pattern of the unpacking's temporary files, anywhere.
      FileMember(".tavrik-0123456789ab", "x"),
      FileMember("sub/.tavrik-0123456789ab", "x"),
      DirMember("sub/.tavrik-00000000000a/"),
      LinkMember("sub/.tavrik-0123456789ab", "x"),
  };
  for (const ZipMember& own : cases) {
    SCOPED_TRACE(own.name);
    std::filesystem::remove_all(out_);
    // "sub" exists beforehand, so the link and temporary-name cases that mention it have a real
    // directory to work with.
    std::filesystem::create_directories(out_ + "/sub");
    WriteFile(out_ + "/tavrik.conf", "recorded\n7\n");
    WriteFile(out_ + "/tavrik-update", "program");
    const auto before = SnapshotTree(out_);
    // The refused member stands between two harmless ones. An unchanged snapshot shows that
    // neither the one before it nor the one after it was left behind.
    Write({FileMember("avvscan.dat", "signatures"), own, FileMember("later", "later")});
    ExpectError([&] { UnpackArchive(archive_, out_, kOwnFiles); }, "EZipError",
                OwnFileRefusal(own.name));
    EXPECT_EQ(SnapshotTree(out_), before);
  }
}

// Here the member's own name looks harmless and leads to a protected file only once links are
// followed. The refusal names the member that goes through the link, not the link: with "x" linked
// to tavrik.conf, it is the later file "x" that is refused.
TEST_F(HostileUnpack, AnOwnFileIsNeverReachedThroughALink) {
  struct Case {
    std::string what;
    std::vector<ZipMember> members;
    std::string refused;
    // Set for the last case alone, where the archive holds no link itself and the name can be
    // recognized only from what is on disk.
    bool existing_link = false;  // the link "d" -> "." is there before
  };
  const std::vector<Case> cases = {
      {"a file through a link to .",
       {LinkMember("d", "."), FileMember("d/tavrik.conf", "x")},
       "d/tavrik.conf"},
      {"a directory through a link to .",
       {LinkMember("d", "."), DirMember("d/avvdat.ini/")},
       "d/avvdat.ini/"},
      {"a file in a directory through a link to .",
       {LinkMember("d", "."), FileMember("d/avvdat.ini/x", "x")},
       "d/avvdat.ini/x"},
      {"a link through a link to .",
       {LinkMember("d", "."), LinkMember("d/avvdat.ini", "sub")},
       "d/avvdat.ini"},
      {"a file through a link to an existing own file",
       {LinkMember("x", "tavrik.conf"), FileMember("x", "x")},
       "x"},
      {"a file through a dangling link to a missing own file",
       {LinkMember("y", "avvdat.ini"), FileMember("y", "y")},
       "y"},
      {"a file through a link an earlier archive left",
       {FileMember("d/tavrik-update", "#!/bin/sh\n")},
       "d/tavrik-update",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_ + "/sub");
    WriteFile(out_ + "/tavrik.conf", "recorded\n7\n");
    WriteFile(out_ + "/tavrik-update", "program");
    if (c.existing_link) std::filesystem::create_symlink(".", out_ + "/d");
    Write(c.members);
    ExpectError([&] { UnpackArchive(archive_, out_, kOwnFiles); }, "EZipError",
                OwnFileRefusal(c.refused));
    EXPECT_EQ(ReadFile(out_ + "/tavrik.conf"), "recorded\n7\n");
    EXPECT_EQ(ReadFile(out_ + "/tavrik-update"), "program");
    // This file did not exist before, so writing through the dangling link would have created it.
    EXPECT_FALSE(Exists(out_ + "/avvdat.ini"));
    for (const auto& entry : std::filesystem::directory_iterator(out_)) {
      // rfind with position 0 matches only at the start, so the result is 0 exactly when a name
      // begins with ".tavrik-", the mark of a leftover temporary file. Whether the link "d" itself
      // stays is not checked.
      EXPECT_NE(entry.path().filename().string().rfind(".tavrik-", 0), 0u) << entry.path();
    }
  }
}

TEST_F(HostileUnpack, WithoutOwnFilesTheSameNamesAreOrdinaryMembers) {
  Write({FileMember("tavrik.conf", "member"), DirMember("avvdat.ini/")});
  UnpackArchive(archive_, out_);
  EXPECT_EQ(ReadFile(out_ + "/tavrik.conf"), "member");
  EXPECT_TRUE(S_ISDIR(StatOf(out_ + "/avvdat.ini").st_mode));
}

// Overlaps visible from the entries' offsets. The output directory is not reset between cases, so
// the snapshot is taken anew for each one.
TEST_F(HostileUnpack, MembersSharingTheirBytesAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string what;
    std::vector<ZipMember> members;
    std::string refused;
  };
  const std::string big(4000, 'b');
  std::vector<Case> cases;
  {
    ZipMember again = FileMember("again", big);
    // Both directory entries now point at the local header at offset 0.
    again.local_offset = 0;
    cases.push_back({"two entries, one local header", {FileMember("first", big), again}, "again"});
  }
  {
    // The second entry's header lies inside the first member's stored data.
    ZipMember inside = FileMember("inside", "x", 0);
    // A local header is 30 fixed bytes plus the name, here the 5 of "first", so the data starts at
    // 35 and this offset, 135, is 100 bytes into it.
    inside.local_offset = 30 + 5 + 100;
    cases.push_back(
        {"a header inside stored data", {FileMember("first", big, 0), inside}, "inside"});
  }
  {
    // The second entry's local header starts inside the first's.
    ZipMember inside = FileMember("inside", "x", 0);
    // Offset 10 is within the 30 fixed bytes of the first header.
    inside.local_offset = 10;
    cases.push_back({"a header inside the previous local header",
                     {FileMember("first", big, 0), inside},
                     "inside"});
  }
  {
    ZipMember late = FileMember("late", "late", 0);
    // The entry it collides with is not the one listed just before it, so comparing neighbours in
    // directory order would miss this overlap.
    late.local_offset = 0;
    cases.push_back({"a later entry over the first header",
                     {FileMember("first", "first", 0), FileMember("second", "second", 0), late},
                     "late"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(c.members);
    const auto before = SnapshotTree(out_);
    ExpectError([&] { UnpackArchive(archive_, out_); }, "EZipError",
                "Cannot unzip item \"" + c.refused + "\" : its data overlaps another member's.");
    EXPECT_EQ(SnapshotTree(out_), before);
  }
}

TEST_F(HostileUnpack, EmptyMembersBackToBackAreNoOverlap) {
  // Regions that touch do not overlap: "a" has no data, so it ends after its header of 30 + 1
  // bytes and "d/" starts right there, at 31.
  Write({FileMember("a", "", 0), DirMember("d/"), FileMember("b", ""), FileMember("c", "c", 0),
         FileMember("e", "", 0)});
  UnpackArchive(archive_, out_);
  EXPECT_EQ(ReadFile(out_ + "/c"), "c");
  EXPECT_EQ(ReadFile(out_ + "/e"), "");
}

// Covers three ways to make 200 members lead to the same 1 MiB, each in two directory orders.
// Unpacked in full, one such archive would write 200 MiB.
TEST_F(HostileUnpack, MembersReachingOneSharedPayloadUnpackItAtMostOnce) {
  // Each archive would otherwise write 200 copies of the payload. The
  // directory lists the members in file order, or the payload's owner (the
  // last local header) first, which then is decoded once, and not kept
  // when the next member is refused.
  const std::string payload(1 << 20, '\0');
  struct Kind {
    std::string what;
    SharedPayload how;
  };
  const std::vector<Kind> kinds = {
      {"local extra lengths pointing at one stream", SharedPayload::kLocalExtraLengths},
      {"stored blocks spanning the later members", SharedPayload::kStoredBlockChain},
      {"stored sizes running on to the central directory", SharedPayload::kStoredSizes},
  };
  for (const Kind& kind : kinds) {
    for (const bool owner_first : {false, true}) {
      SCOPED_TRACE(kind.what + (owner_first ? ", owner first" : ", file order"));
      std::filesystem::remove_all(out_);
      std::filesystem::create_directory(out_);
      ZipArchive a = SharedPayloadArchive(kind.how, 200, payload);
      if (owner_first) {
        // Lists the last member first, then 0 to 198 in file order. The member refused is m000 in
        // both orders: it comes first in one and right after the payload's owner in the other.
        a.central_order = {199};
        for (std::size_t i = 0; i < 199; ++i) a.central_order.push_back(i);
      }
      WriteFile(archive_, BuildZip(a));
      ExpectError([&] { UnpackArchive(archive_, out_); }, "EZipError",
                  "Cannot unzip item \"m000\" : its data overlaps another member's.");
      // An empty tree, even in the owner-first order, where the payload was decoded before m000
      // was refused.
      EXPECT_EQ(SnapshotTree(out_), TreeSnapshot());
    }
  }
}

TEST_F(HostileUnpack, DataReachingPastTheNextMembersHeaderIsRefused) {
  struct Case {
    std::string what;
    std::vector<ZipMember> members;
    std::string refused;
  };
  std::vector<Case> cases;
  const std::string text = "the second member's content, deflated";
  {
    // "first" at 0 (35 bytes), "second" at 35, its data at 71: the first
    // member's data start is the second's, and so is its CRC-32.
    ZipMember first = FileMember("first", "");
    first.data = "";
    first.crc = Crc32(text);
    // The extra length moves where the data is taken to start: 35 + 36 = 71, just past the second
    // member's header of 30 + 6 bytes. The CRC-32 matches there, so a checksum alone would not
    // catch it.
    first.local_extra_length = 36;
    cases.push_back(
        {"data start on the next member's data", {first, FileMember("second", text)}, "first"});
    // The case above holds its own copy, so the member can be changed and used again. The data now
    // starts at 35 + 1 = 36, inside the header that begins at 35.
    first.local_extra_length = 1;
    cases.push_back({"data start one byte into the next member's header",
                     {first, FileMember("second", text)},
                     "first"});
  }
  {
    ZipMember dir = DirMember("d/");
    // A directory has no data to read, but its header must still end in time: 30 + 2 + 8 = 40,
    // while the header of "f" begins at 32.
    dir.local_extra_length = 8;
    cases.push_back(
        {"a directory's local header running into the next", {dir, FileMember("f", "f")}, "d/"});
  }
  {
    ZipMember last = FileMember("last", "");
    last.data = "";
    // The header of "last" takes 30 + 4 bytes and the central directory follows, so 20 more bytes
    // reach into it.
    last.local_extra_length = 20;
    cases.push_back(
        {"data start inside the central directory", {FileMember("a", "a"), last}, "last"});
  }
  {
    // A stored block announcing more than the member's region holds.
    ZipMember long_block = FileMember("long", "");
    // The length 5 is given because the literal contains zero bytes, at which a plain C string
    // would end.
    long_block.data = std::string("\x00\x00\x01\xff\xfe", 5);
    cases.push_back({"deflate data running into the next member's header",
                     {FileMember("a", "a"), long_block, FileMember("b", "b")},
                     "long"});
    ZipMember stored = FileMember("stored", "stored", 0);
    // The content has 6 bytes and the local header claims 7, so a single byte belongs to the next
    // member.
    stored.local_compressed_size = 7;
    cases.push_back({"stored data running one byte into the next member's header",
                     {stored, FileMember("b", "b")},
                     "stored"});
    stored.local_compressed_size = 40;
    cases.push_back({"stored data running into the central directory",
                     {FileMember("a", "a"), stored},
                     "stored"});
    ZipMember link = LinkMember("link", "target");
    // "target" has 6 bytes, so a size of 10 would add the first 4 bytes of the next header to the
    // link's target.
    link.local_compressed_size = 10;
    cases.push_back(
        {"a stored link target running into the next", {link, FileMember("b", "b")}, "link"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
    Write(c.members);
    ExpectError([&] { UnpackArchive(archive_, out_); }, "EZipError",
                "Cannot unzip item \"" + c.refused + "\" : its data overlaps another member's.");
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out_)) {
      names.push_back(entry.path().filename().string());
    }
    // Earlier members are not kept either.
    EXPECT_EQ(names, std::vector<std::string>());
  }
}

// The counterpart of the overlap tests: gaps, zero sizes and unusual positions that valid archives
// have must not be taken for overlaps.
TEST_F(HostileUnpack, LayoutsThatToolsWriteAreNeverRefused) {
  const std::string text(100000, 't');
  // A data descriptor (flag bit 3): the sizes follow the data, the local
  // header holds zeros; with its optional signature, and in ZIP64 form.
  const auto with_descriptor = [](ZipMember m, bool signature, bool zip64) {
    const std::string data = m.method == 8 ? RawDeflate(m.content) : m.content;
    std::string descriptor = signature ? Le32(0x08074b50) : "";
    descriptor += Le32(Crc32(m.content));
    // The sizes take 8 bytes each in ZIP64 form and 4 otherwise. With the signature and CRC-32 at
    // 4 bytes each, the forms used below take 16, 12 and 24 bytes.
    descriptor += zip64 ? Le64(data.size()) + Le64(m.content.size())
                        : Le32(static_cast<std::uint32_t>(data.size())) +
                              Le32(static_cast<std::uint32_t>(m.content.size()));
    m.flags = 0x0008;
    m.data = data + descriptor;
    // Counts the data without the descriptor, which therefore lies as a gap between the end of the
    // data and the next header.
    m.compressed_size = static_cast<std::uint32_t>(data.size());
    m.local_compressed_size = 0;
    m.local_crc = 0;
    return m;
  };
  ZipMember zip64 = FileMember("zip64", text);
  zip64.zip64 = true;
  struct Case {
    std::string what;
    ZipArchive archive;
  };
  std::vector<Case> cases;
  const std::vector<ZipMember> members = {
      with_descriptor(FileMember("deflated", text), true, false),
      with_descriptor(FileMember("stored", "stored", 0), false, false),
      with_descriptor(FileMember("deflated64", text), true, true),
      FileMember("empty", "", 0),
      DirMember("d/"),
      zip64,
      with_descriptor(FileMember("last", text), false, false)};
  cases.push_back({"data descriptors, ZIP64 and empty members", {members}});
  {
    ZipArchive a{members};
    // Puts the first local header 5000 bytes into the file instead of at its start.
    a.leading = std::string(5000, 'x');  // a self-extracting stub
    a.zip64_end = true;
    a.comment = "comment";
    cases.push_back({"bytes before the first member, ZIP64 end record", a});
  }
  {
    ZipArchive a{members};
    // This member has neither another header nor the central directory behind it to mark where its
    // region ends.
    a.members.back().after_end = true;
    cases.push_back({"the last member after the end record", a});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
    WriteFile(archive_, BuildZip(c.archive));
    UnpackArchive(archive_, out_);
    EXPECT_EQ(ReadFile(out_ + "/deflated"), text);
    EXPECT_EQ(ReadFile(out_ + "/stored"), "stored");
    EXPECT_EQ(ReadFile(out_ + "/deflated64"), text);
    EXPECT_EQ(ReadFile(out_ + "/empty"), "");
    EXPECT_EQ(ReadFile(out_ + "/zip64"), text);
    EXPECT_EQ(ReadFile(out_ + "/last"), text);
  }
}

// Opening a named pipe for writing normally blocks until a reader comes, so unpacking onto one
// could hang. The test expects an error instead, both for the pipe itself and for a link to it.
TEST_F(HostileUnpack, ANamedPipeWithoutAReaderFailsAtOnce) {
  ASSERT_EQ(::mkfifo((out_ + "/pipe").c_str(), 0644), 0);
  std::filesystem::create_symlink("pipe", out_ + "/to-pipe");
  for (const std::string name : {"pipe", "to-pipe"}) {
    SCOPED_TRACE(name);
    Write({FileMember(name, "data")});
    // Should the open wait for a reader after all, one comes after a while,
    // so the test ends either way.
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(mutex);
      // Waiting on the predicate covers the case where done is set before the wait begins. The
      // result is false only if 20 seconds pass with the unpacking still unfinished.
      if (!done_changed.wait_for(lock, std::chrono::seconds(20), [&] { return done; })) {
        // A non-blocking open for reading succeeds on a pipe without a writer, and it releases a
        // writer blocked in its own open.
        const int fd = ::open((out_ + "/pipe").c_str(), O_RDONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    });
    ExpectError([&] { UnpackArchive(archive_, out_); }, "EFCreateError",
                "Unable to create file \"" + out_ + "/" + name + "\"");
    {
      std::lock_guard<std::mutex> lock(mutex);
      done = true;
    }
    done_changed.notify_one();
    // The join must come before the end of the loop body: destroying a thread that is still
    // joinable ends the process, and the thread uses the mutex and flag declared there.
    watchdog.join();
    // The pipe must still be a pipe, not replaced by a regular file.
    EXPECT_TRUE(S_ISFIFO(StatOf(out_ + "/pipe").st_mode));
  }
}

}  // namespace
