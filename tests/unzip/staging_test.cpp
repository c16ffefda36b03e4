// One archive is one change: a failure anywhere puts every old file, link and
// directory back as it was; a success gives the tree that writing the
// members in turn gives, later members seeing what earlier ones made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/error_checks.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/tree_snapshot.h"
#include "support/zip_builder.h"
#include "unzip/archive_unpack.h"
#include "unzip/unpack_fixture.h"

namespace {

using namespace testing_support;
using namespace unzip_test;
using unzip::UnpackArchive;

// The member is taken and returned by value, so these helpers can be nested around each other. The
// mode carries the file type bits too, as in 0100644 or 040755.
ZipMember WithMode(ZipMember m, std::uint32_t mode) {
  m.external_attributes = UnixAttributes(mode);
  return m;
}

// Only the year varies. The middle of June is so far from the turn of the year that no time zone
// can move the date into another one.
ZipMember Dated(ZipMember m, int year) {
  m.dos_date = DosDate(year, 6, 15);
  m.dos_time = DosTime(12, 0, 0);
  return m;
}

// AT_SYMLINK_NOFOLLOW dates a link itself and leaves its target alone. A failing ASSERT_EQ ends
// only this function, not the test that called it.
void SetTimes(const std::string& path, std::time_t t) {
  const timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// What a tree holds, for comparing it with what a test expects: "file
// <content> <mode>", "dir <mode>", "link <target>".
std::map<std::string, std::string> Entries(const std::string& dir) {
  std::map<std::string, std::string> entries;
  // The iterator does not descend through links to directories, so a file in a linked directory is
  // listed once, under its real path.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string path = e.path().string();
    // The extra 1 drops the slash, so dir must be given without one at its end.
    const std::string name = path.substr(dir.size() + 1);
    const mode_t mode = ModeOf(path);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode & 07777));
    // Links are tested first and need the mode of the link itself; only their target is noted, not
    // their permissions.
    if (S_ISLNK(mode)) {
      entries[name] = "link " + std::filesystem::read_symlink(path).string();
    } else if (S_ISDIR(mode)) {
      entries[name] = std::string("dir ") + octal;
    } else {
      entries[name] = "file " + ReadFile(path) + " " + octal;
    }
  }
  return entries;
}

class Staging : public Unpack {
 protected:
  // The old set: files with their own modes and dates, a link, directories
  // with theirs.
  void MakeOldSet() {
    std::filesystem::create_directories(out_ + "/sub/deeper");
    std::filesystem::create_directories(out_ + "/keep");
    WriteFile(out_ + "/a.dat", "old a");
    WriteFile(out_ + "/sub/b.dat", "old b");
    WriteFile(out_ + "/sub/deeper/c.dat", "old c");
    ::chmod((out_ + "/a.dat").c_str(), 0640);
    ::chmod((out_ + "/sub/b.dat").c_str(), 0600);
    std::filesystem::create_symlink("a.dat", out_ + "/alias");
    ::chmod((out_ + "/sub").c_str(), 0750);
    ::chmod((out_ + "/keep").c_str(), 0700);
    // The dates come after everything is made, because making an entry changes the time of its
    // directory. With one fixed old date everywhere, anything rewritten later stands out.
    for (const char* path :
         {"a.dat", "sub/b.dat", "sub/deeper/c.dat", "alias", "sub/deeper", "sub", "keep", "."}) {
      SetTimes(out_ + "/" + path, 1000000000);
    }
  }
};

TEST_F(Staging, AFailureAtTheLastMemberPutsEveryFileLinkAndDirectoryBack) {
  struct Case {
    std::string what;
    // Makes the failing member when the row runs; it is appended behind members that would
    // succeed.
    std::function<ZipMember()> last;
    std::string class_name, message;
    // Adds to the old tree what the row needs before the first snapshot; may be empty.
    std::function<void()> prepare = nullptr;
  };
  // The rows fail at different stages: after the whole content was decoded, inside the decoding,
  // at the headers, at a link's target, and when the file is created. "c.dat/z" fails because an
  // earlier member of the same archive made "c.dat" a file. The message of each failure is part of
  // what is checked.
  const std::vector<Case> cases = {
      {"CRC-32 differs",
       [] {
         ZipMember m = FileMember("z.dat", "the last member, long enough to deflate well");
         m.crc = Crc32(m.content) ^ 1;
         return m;
       },
       "EZipError", "Invalid CRC checksum while unzipping z.dat."},
      {"invalid deflate data",
       [] {
         ZipMember m = FileMember("z.dat", "z");
         m.data = std::string("\xff\xff\xff\xff", 4);
         return m;
       },
       "Edecompressionerror", "data error"},
      {"encrypted by the local header",
       [] {
         ZipMember m = FileMember("z.dat", "z");
         m.local_flags = 0x0001;
         return m;
       },
       "EZipError", "Cannot unzip item \"z.dat\" : encryption is not supported."},
      {"method 12",
       [] {
         ZipMember m = FileMember("z.dat", "z");
         m.method = 12;
         return m;
       },
       "EZipError", "Unsupported compression format 12"},
      {"a link climbing out", [] { return LinkMember("z", "../outside"); }, "EZipError",
       "Cannot unzip item \"z\" : its link target leads outside the output directory."},
      {"a file below a member's file", [] { return FileMember("c.dat/z", "z"); }, "EFCreateError",
       "Unable to create file \"" + out_ + "/c.dat/z\""},
      {"a file another process holds locked", [] { return FileMember("keep/locked", "z"); },
       "EFCreateError", "Unable to create file \"" + out_ + "/keep/locked\"",
       [&] { WriteFile(out_ + "/keep/locked", "locked"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    MakeOldSet();
    std::unique_ptr<LockHolder> lock;
    if (c.prepare) {
      c.prepare();
      // Writing the file changed the time of "keep" as well, so both go back to the fixed date.
      SetTimes(out_ + "/keep/locked", 1000000000);
      SetTimes(out_ + "/keep", 1000000000);
      // The lock must be held during the whole unpacking, so it lives in a pointer outside this
      // block. It is released before the tree is read again.
      lock = std::make_unique<LockHolder>(out_ + "/keep/locked", LockHolder::Kind::kExclusive);
    }
    // Taken when the tree is complete, so that only the unpacking lies between the two snapshots.
    const TreeSnapshot before = SnapshotTree(out_, SnapshotDetail::kEveryChange);
    ZipArchive a;
    // Files replaced (through the link too) and made, directories made and
    // given modes and dates, links made; then the failing member.
    a.members = {Dated(WithMode(FileMember("a.dat", "new a"), 0100644), 2010),
                 FileMember("sub/b.dat", "new b", 0),
                 FileMember("alias", "through the link"),
                 FileMember("c.dat", "new c"),
                 FileMember("new/x.dat", "x"),
                 Dated(WithMode(DirMember("sub/"), 040755), 2011),
                 Dated(WithMode(DirMember("keep/"), 040500), 2012),
                 Dated(WithMode(DirMember("made/"), 040555), 2013),
                 LinkMember("sub/to-b", "b.dat"),
                 LinkMember("link", "c.dat"),
                 FileMember("sub/deeper/c.dat", "new deep c"),
                 c.last()};
    Write(a);
    ExpectError([&] { UnpackArchive(archive_, out_); }, c.class_name, c.message);
    lock.reset();
    TreeSnapshot after = SnapshotTree(out_, SnapshotDetail::kEveryChange);
    // The directories the archive made may stay, empty; nothing else new.
    for (const char* made : {"new", "made"}) {
      // What is left under these names must be a directory. A file left inside, such as
      // "new/x.dat", has an entry of its own that is not erased here and would show up as a
      // difference.
      if (after.count(made) != 0) {
        EXPECT_EQ(after[made].rfind("dir ", 0), 0u) << made;
        after.erase(made);
      }
    }
    EXPECT_EQ(SnapshotDifferences(before, after), "");
    ::chmod((out_ + "/made").c_str(), 0755);
  }
}

// Each row starts with an empty output directory, so whatever a later member meets was made by an
// earlier one of the same archive.
TEST_F(Staging, LaterMembersSeeWhatEarlierOnesMadeAsIfItWereInPlace) {
  struct Case {
    std::string what;
    std::vector<ZipMember> members;
    std::map<std::string, std::string> expected;
  };
  // A file member without a mode keeps that of the file it replaces: "x" comes with 0600, then
  // with none, and ends as "two" with 0600. A directory or link member whose name a file already
  // has leaves the file alone. A file member written at a link goes to the link's target, even a
  // missing one. In the chain, "l" leads to "m" and on to "sub/x", which can be made because "sub"
  // came before.
  const std::vector<Case> cases = {
      {"a name twice: the later takes the earlier's mode",
       {WithMode(FileMember("x", "one"), 0100600), WithMode(FileMember("x", "two"), 0)},
       {{"x", "file two 0600"}}},
      {"a file, then a directory of its name",
       {FileMember("x", "one"), DirMember("x/")},
       {{"x", "file one 0644"}}},
      {"a file, then a link of its name",
       {FileMember("x", "one"), LinkMember("x", "y")},
       {{"x", "file one 0644"}}},
      {"a file, a link to it, a file through the link",
       {FileMember("x", "one"), LinkMember("l", "x"), FileMember("l", "two")},
       {{"x", "file two 0644"}, {"l", "link x"}}},
      {"a dangling link, a file through it, a file at its target",
       {LinkMember("l", "x"), FileMember("l", "via link"), FileMember("x", "direct")},
       {{"x", "file direct 0644"}, {"l", "link x"}}},
      {"a chain of links to a directory made later",
       {LinkMember("l", "m"), LinkMember("m", "sub/x"), DirMember("sub/"), FileMember("l", "deep")},
       {{"l", "link m"}, {"m", "link sub/x"}, {"sub", "dir 0755"}, {"sub/x", "file deep 0644"}}},
      {"a directory through a link, a file in it",
       {DirMember("real/"), LinkMember("d", "real"), FileMember("d/f", "f")},
       {{"real", "dir 0755"}, {"d", "link real"}, {"real/f", "file f 0644"}}},
      {"a directory closed after its file",
       {FileMember("d/f", "f"), WithMode(DirMember("d/"), 040555)},
       {{"d", "dir 0555"}, {"d/f", "file f 0644"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
    ZipArchive a;
    a.members = c.members;
    Write(a);
    UnpackArchive(archive_, out_);
    // Compares the whole tree, so a leftover of the staging would fail the row as much as a wrong
    // content or mode.
    EXPECT_EQ(Entries(out_), c.expected);
    ::chmod((out_ + "/d").c_str(), 0755);
  }
}

TEST_F(Staging, AFileBelowAStagedFileFailsAsBelowAFileInPlace) {
  std::filesystem::create_directory(out_);
  ZipArchive a;
  a.members = {FileMember("x", "one"), FileMember("x/y", "two")};
  Write(a);
  ExpectError([&] { UnpackArchive(archive_, out_); }, "EFCreateError",
              "Unable to create file \"" + out_ + "/x/y\"");
  // The failure takes "x" with it, although that member on its own was fine: the directory is as
  // empty as before.
  EXPECT_EQ(Listing(out_), std::set<std::string>());
}

TEST_F(Staging, ADirectoryClosedToWritingStillTakesItsFilesAsTheyWereWrittenInTurn) {
  // As an ordinary user, whom the modes bind: the directory closed by a
  // later member, and one closed before that still holds a file to replace.
  std::filesystem::create_directories(out_ + "/closed");
  WriteFile(out_ + "/closed/f", "old");
  ::chmod(scratch_.path().c_str(), 0755);
  ZipArchive a;
  // "d" gets its file first and is closed after it. "closed" is closed on disk already and has no
  // member of its own. "later" holds no file at all. "unreadable" gets 0300, which allows entering
  // and writing but not listing.
  a.members = {FileMember("d/f", "f"),          WithMode(DirMember("d/"), 040555),
               FileMember("closed/f", "new"),   WithMode(DirMember("later/"), 040500),
               FileMember("unreadable/f", "u"), WithMode(DirMember("unreadable/"), 040300)};
  Write(a);
  ::chmod(archive_.c_str(), 0644);
  // Root is not bound by permission bits, so under root the tree is handed to an ordinary user,
  // who then does the unpacking. When the test runs as an ordinary user, the tree is that user's
  // already.
  if (::geteuid() == 0) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(out_)) {
      ASSERT_EQ(::chown(e.path().c_str(), kOrdinaryUser, kOrdinaryUser), 0);
    }
    ASSERT_EQ(::chown(out_.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
  }
  ::chmod((out_ + "/closed").c_str(), 0555);
  EXPECT_EQ(UnpackAsUser(archive_, out_, kOrdinaryUser), "ok");
  EXPECT_EQ(ModeOf(out_ + "/d") & 07777, 0555u);
  EXPECT_EQ(ReadFile(out_ + "/d/f"), "f");
  // No member names this directory, so its 0555 has to be there again after the file in it was
  // replaced.
  EXPECT_EQ(ModeOf(out_ + "/closed") & 07777, 0555u);
  EXPECT_EQ(ReadFile(out_ + "/closed/f"), "new");
  EXPECT_EQ(ModeOf(out_ + "/later") & 07777, 0500u);
  EXPECT_EQ(ModeOf(out_ + "/unreadable") & 07777, 0300u);
  EXPECT_EQ(ReadFile(out_ + "/unreadable/f"), "u");
  // A directory closed before its file is as closed as it was.
  ZipArchive b;
  // The order is turned round: "e" is closed by the time "e/f" comes. Writing the members in turn
  // would fail there, and so must this.
  b.members = {WithMode(DirMember("e/"), 040555), FileMember("e/f", "f")};
  Write(b);
  EXPECT_EQ(UnpackAsUser(archive_, out_, kOrdinaryUser),
            "EFCreateError: Unable to create file \"" + out_ + "/e/f\"");
  // Except for root, nobody can remove entries from a directory without write permission, so these
  // are opened again before the tree is cleaned up.
  for (const char* dir : {"d", "closed", "later", "e", "unreadable"}) {
    ::chmod((out_ + "/" + dir).c_str(), 0755);
  }
}

// The dates the directories get as when the members were written in turn:
// replacing a file does not date its directory, making a new entry does.
// A directory closed to writing is opened only for the replacement of its
// files: a later member makes no new file, link or directory there, as none
// could be made when the members were written in turn, and the archive
// fails as a whole.
TEST_F(Staging, ADirectoryOpenedForAReplacementTakesNoNewEntry) {
  ::chmod(scratch_.path().c_str(), 0755);
  struct Case {
    ZipMember later;
    std::string outcome;  // "ok" for one made silently not at all
  };
  const std::vector<Case> cases = {
      {FileMember("closed/new", "new"),
       "EFCreateError: Unable to create file \"" + out_ + "/closed/new\""},
      {LinkMember("closed/link", "old"), "ok"},
      {FileMember("closed/sub/f", "f"),
       "EFCreateError: Unable to create file \"" + out_ + "/closed/sub/f\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.later.name);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_ + "/closed");
    WriteFile(out_ + "/closed/old", "old");
    if (::geteuid() == 0) {
      for (const std::string& path : {out_, out_ + "/closed", out_ + "/closed/old"}) {
        ASSERT_EQ(::chown(path.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
      }
    }
    ::chmod((out_ + "/closed").c_str(), 0555);
    ZipArchive a;
    a.members = {FileMember("closed/old", "new"), c.later};
    Write(a);
    ::chmod(archive_.c_str(), 0644);
    EXPECT_EQ(UnpackAsUser(archive_, out_, kOrdinaryUser), c.outcome);
    EXPECT_EQ(ReadFile(out_ + "/closed/old"), c.outcome == "ok" ? "new" : "old");
    EXPECT_EQ(Listing(out_ + "/closed"), std::set<std::string>{"old"});
    EXPECT_EQ(ModeOf(out_ + "/closed") & 07777, 0555u);
    ::chmod((out_ + "/closed").c_str(), 0755);
  }
}

TEST_F(Staging, DirectoriesAreDatedAsWhenTheMembersWereWrittenInTurn) {
  for (const char* dir : {"late", "early", "renewed", "plain"}) {
    std::filesystem::create_directories(out_ + "/" + dir);
    WriteFile(out_ + "/" + dir + "/old.dat", "old");
  }
  const timespec old_times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(::utimensat(AT_FDCWD, (out_ + "/plain").c_str(), old_times, 0), 0);
  ZipArchive a;
  // "late": a file replaced, one new, then the directory's date. "early":
  // dated, then a file replaced. "renewed": dated, then a new file.
  // "plain": a file replaced.
  a.members = {Dated(DirMember("early/"), 2001),     FileMember("late/old.dat", "new"),
               FileMember("late/new.dat", "new"),    Dated(DirMember("late/"), 2011),
               FileMember("early/old.dat", "new"),   Dated(DirMember("renewed/"), 2002),
               FileMember("renewed/new.dat", "new"), FileMember("plain/old.dat", "new")};
  Write(a);
  const std::time_t started = std::time(nullptr);
  UnpackArchive(archive_, out_);
  const auto year = [&](const char* dir) {
    std::tm tm{};
    const std::time_t mtime = MtimeOf(out_ + "/" + dir);
    ::localtime_r(&mtime, &tm);
    return tm.tm_year + 1900;
  };
  EXPECT_EQ(year("late"), 2011);
  EXPECT_EQ(year("early"), 2001);
  EXPECT_GE(MtimeOf(out_ + "/renewed"), started);
  EXPECT_EQ(MtimeOf(out_ + "/plain"), 946684800);
  EXPECT_EQ(ReadFile(out_ + "/plain/old.dat"), "new");
}

TEST_F(Staging, AMemberItsOwnerMayNeitherReadNorWriteIsInstalled) {
  // As an ordinary user, whom the mode binds once it is set.
  std::filesystem::create_directory(out_);
  ::chmod(scratch_.path().c_str(), 0755);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(out_.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
  }
  ZipArchive a;
  // The first mode has the type bits of a regular file and no permission at all. Once it is set,
  // the owner can no longer open the file by name, so installing it must not depend on that. The
  // second member shows that the archive goes on normally afterwards.
  a.members = {WithMode(FileMember("closed", "closed"), 0100000),
               WithMode(FileMember("open", "open"), 0100644)};
  Write(a);
  ::chmod(archive_.c_str(), 0644);
  EXPECT_EQ(UnpackAsUser(archive_, out_, kOrdinaryUser), "ok");
  EXPECT_EQ(ModeOf(out_ + "/closed") & 07777, 0u);
  EXPECT_EQ(ReadFile(out_ + "/closed"), "closed");
  EXPECT_EQ(ReadFile(out_ + "/open"), "open");
}

TEST_F(Staging, LeftoversOfAKilledRunGoWhereTheArchiveWritesAndNothingElse) {
  std::filesystem::create_directories(out_ + "/sub");
  std::filesystem::create_directories(out_ + "/other");
  // A check's directory in the output directory; elsewhere a directory of
  // the pattern is none of the program's.
  std::filesystem::create_directories(out_ + "/.tavrik-0000000000dd/d");
  WriteFile(out_ + "/.tavrik-0000000000dd/d/x", "left by a killed run's check");
  std::filesystem::create_directories(out_ + "/sub/.tavrik-0000000000dc");
  WriteFile(out_ + "/.tavrik-0123456789ab", "left by a killed run");
  WriteFile(out_ + "/sub/.tavrik-00000000000a", "left by a killed run");
  WriteFile(out_ + "/other/.tavrik-00000000000b", "not where the archive writes");
  WriteFile(out_ + "/.tavrik-short", "not the pattern");
  WriteFile(out_ + "/.tavrik-0123456789AB", "not the pattern");
  std::filesystem::create_symlink("sub", out_ + "/.tavrik-0000000000ee");
  ZipArchive a;
  a.members = {FileMember("f", "f"), FileMember("sub/g", "g")};
  Write(a);
  UnpackArchive(archive_, out_);
  EXPECT_EQ(Listing(out_),
            (std::set<std::string>{"f", "sub", "sub/g", "sub/.tavrik-0000000000dc", "other",
                                   "other/.tavrik-00000000000b", ".tavrik-short",
                                   ".tavrik-0123456789AB", ".tavrik-0000000000ee"}));
}

TEST_F(Staging, TwentyThousandMembersNeedNoDescriptorEach) {
  ZipArchive a;
  // Spreads the members over 200 directories, 100 files in each. Neighbouring members lie in
  // different directories, so the directory changes with each one.
  for (int i = 0; i < 20000; ++i) {
    a.members.push_back(
        FileMember("d" + std::to_string(i % 200) + "/f" + std::to_string(i), "x", 0));
  }
  Write(a);
  // In a child whose descriptors are limited to far fewer than the members
  // (the writer and the staging each keep up to 32 directories open).
  EXPECT_EQ(RunInChild([&] {
              // The limit is set in the child so that the test's own process keeps its
              // descriptors. Status 3 stands for a failed setrlimit and is kept apart from the
              // expected 0.
              const rlimit limit{128, 128};
              return ::setrlimit(RLIMIT_NOFILE, &limit) != 0 ? 3 : UnpackStatus(archive_, out_);
            }),
            0);
  // 19807 is 99 times 200 plus 7, so this file lies in "d7".
  EXPECT_EQ(ReadFile(out_ + "/d7/f19807"), "x");
  // 20000 files and their 200 directories, with nothing left over from the staging.
  EXPECT_EQ(Listing(out_).size(), 20200u);
}

TEST_F(Staging, AmongManyMembersALaterOneOfTheSamePlaceReplacesTheEarlierWhateverNameReachesIt) {
  ZipArchive a;
  for (int i = 0; i < 600; ++i) {
    a.members.push_back(FileMember("d" + std::to_string(i % 7) + "/f" + std::to_string(i), "1"));
  }
  // Every third file again, by the same names and by others that reach the
  // same places.
  for (int i = 0; i < 600; i += 3) {
    const std::string dir = "d" + std::to_string(i % 7);
    const std::string name = i % 2 == 0 ? dir + "/f" : "./" + dir + "//f";
    a.members.push_back(FileMember(name + std::to_string(i), "2"));
  }
  Write(a);
  UnpackArchive(archive_, out_);
  const std::map<std::string, std::string> entries = Entries(out_);
  EXPECT_EQ(entries.size(), 607u);  // no temporary file left beside them
  for (int i = 0; i < 600; ++i) {
    const std::string path = "d" + std::to_string(i % 7) + "/f" + std::to_string(i);
    ASSERT_EQ(ReadFile(out_ + "/" + path), i % 3 == 0 ? "2" : "1") << path;
  }
}

// A failing archive leaves every old directory's mode and dates as they
// were, whichever name reached it: its own, an old link to it, a link an
// earlier member made. As an ordinary user, whom the modes bind.
TEST_F(Staging, AFailingArchiveLeavesADirectoryReachedThroughALinkAsItWas) {
  ::chmod(scratch_.path().c_str(), 0755);
  struct Case {
    std::string what;
    std::vector<ZipMember> members;  // the failing member follows
    std::string outcome = "EZipError: Invalid CRC checksum while unzipping z.dat.";
  };
  const std::vector<Case> cases = {
      {"an old link, closed", {Dated(WithMode(DirMember("old-link/"), 040555), 2011)}},
      {"an old link, unsearchable", {Dated(WithMode(DirMember("old-link/"), 040600), 2011)}},
      {"an old link, no mode at all", {Dated(WithMode(DirMember("old-link/"), 040000), 2011)}},
      {"an old link, dated only", {Dated(DirMember("old-link/"), 2011)}},
      {"a link an earlier member made",
       {LinkMember("new-link", "real"), Dated(WithMode(DirMember("new-link/"), 040500), 2011)}},
      {"a link to a link",
       {LinkMember("new-link", "old-link"), Dated(WithMode(DirMember("new-link/"), 040700), 2011)}},
      {"both names, the link first",
       {Dated(WithMode(DirMember("old-link/"), 040500), 2011),
        Dated(WithMode(DirMember("real/"), 040700), 2012)}},
      {"both names, the directory first",
       {Dated(WithMode(DirMember("real/"), 040500), 2011),
        Dated(WithMode(DirMember("old-link/"), 040000), 2012)}},
      {"a file in it through the link, then its mode",
       {FileMember("old-link/f.dat", "new"),
        Dated(WithMode(DirMember("old-link/"), 040500), 2011)}},
      {"a link in it to itself, unsearchable",
       {Dated(WithMode(DirMember("real/self/"), 040600), 2011)}},
      {"a link in it to itself, no mode at all, then a file in it",
       {Dated(WithMode(DirMember("old-link/self/"), 040000), 2011), FileMember("real/g.dat", "g")},
       "EFCreateError: Unable to create file \"" + out_ + "/real/g.dat\""},
      {"its mode, then a file in it through the link",
       {Dated(WithMode(DirMember("old-link/"), 040700), 2011), FileMember("old-link/g.dat", "g")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directories(out_ + "/real");
    WriteFile(out_ + "/real/f.dat", "old");
    std::filesystem::create_symlink("real", out_ + "/old-link");
    std::filesystem::create_symlink(".", out_ + "/real/self");
    ::chmod((out_ + "/real").c_str(), 0750);
    if (::geteuid() == 0) {
      for (const std::string& path : {out_, out_ + "/real", out_ + "/real/f.dat"}) {
        ASSERT_EQ(::chown(path.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
      }
      for (const std::string& link : {out_ + "/old-link", out_ + "/real/self"}) {
        ASSERT_EQ(::lchown(link.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
      }
    }
    for (const char* path : {"real/f.dat", "real", "."}) SetTimes(out_ + "/" + path, 1000000000);
    const TreeSnapshot before = SnapshotTree(out_, SnapshotDetail::kEveryChange);
    ZipArchive a;
    a.members = c.members;
    ZipMember last = FileMember("z.dat", "the last member, long enough to deflate well");
    last.crc = Crc32(last.content) ^ 1;
    a.members.push_back(last);
    Write(a);
    ::chmod(archive_.c_str(), 0644);
    EXPECT_EQ(UnpackAsUser(archive_, out_, kOrdinaryUser), c.outcome);
    EXPECT_EQ(SnapshotDifferences(before, SnapshotTree(out_, SnapshotDetail::kEveryChange)), "");
    ::chmod((out_ + "/real").c_str(), 0755);
  }
  // A good archive gives it the member's mode and date through the same
  // links, and its file.
  ZipArchive good;
  good.members = {FileMember("old-link/self/h.dat", "h"),
                  Dated(WithMode(DirMember("old-link/self/"), 040400), 2011)};
  Write(good);
  EXPECT_EQ(UnpackAsUser(archive_, out_, kOrdinaryUser), "ok");
  EXPECT_EQ(ModeOf(out_ + "/real") & 07777, 0400u);
  EXPECT_EQ(ReadFile(out_ + "/real/h.dat"), "h");
  std::tm tm{};
  const std::time_t mtime = MtimeOf(out_ + "/real");
  ::localtime_r(&mtime, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 2011);
  ::chmod((out_ + "/real").c_str(), 0755);
}

// A directory that a member made unsearchable to its owner hides what is
// below it from the later members, as when they were written in turn: a
// handle kept from an earlier member does not reach past it. As an ordinary
// user, whom the modes bind.
TEST_F(Staging, BelowADirectoryMadeUnsearchableALaterMemberMakesNothing) {
  ::chmod(scratch_.path().c_str(), 0755);
  struct Case {
    std::string what;
    ZipMember later;
    std::string outcome;  // "ok" for one made silently not at all
  };
  const std::vector<Case> cases = {
      {"a new file", FileMember("a/b/new", "new"),
       "EFCreateError: Unable to create file \"" + out_ + "/a/b/new\""},
      {"the earlier member's file again", FileMember("a/b/f", "again"),
       "EFCreateError: Unable to create file \"" + out_ + "/a/b/f\""},
      {"a link", LinkMember("a/b/link", "f"), "ok"},
      {"a directory", DirMember("a/b/c/"), "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out_);
    std::filesystem::create_directory(out_);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(out_.c_str(), kOrdinaryUser, kOrdinaryUser), 0);
    }
    ZipArchive a;
    a.members = {FileMember("a/b/f", "f"), WithMode(DirMember("a/"), 040600), c.later};
    Write(a);
    ::chmod(archive_.c_str(), 0644);
    EXPECT_EQ(UnpackAsUser(archive_, out_, kOrdinaryUser), c.outcome);
    const std::set<std::string> made = {"a", "a/b", "a/b/f"};
    EXPECT_EQ(Listing(out_), c.outcome == "ok" ? made : std::set<std::string>());
    ::chmod((out_ + "/a").c_str(), 0755);
  }
}

}  // namespace
