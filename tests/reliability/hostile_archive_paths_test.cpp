// Path safety: nothing outside the output directory changes.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "common/errors.h"
#include "support/files.h"
#include "support/tree_snapshot.h"
#include "support/zip_builder.h"
#include "unzip/archive_unpack.h"
#include "unzip/unpack_fixture.h"

namespace {

using namespace testing_support;
using unzip::UnpackArchive;
using namespace unzip_test;

// Unpacks small hand-built archives into the fixture's output directory and checks where each
// member lands. The first test runs a table of cases, each in a freshly rebuilt tree, and compares
// snapshots of the whole scratch directory taken before and after unpacking, leaving out what lies
// below the output directory. The other two tests read the output directory itself, to show which
// link members are skipped and where slash-led names and members reached through a link end up.
TEST_F(Unpack, NothingOutsideTheOutputDirectoryIsEverWritten) {
  const std::string outside = scratch_ / "outside";
  struct Case {
    std::string what;
    std::vector<ZipMember> members;
    std::string class_name;  // empty: succeeds
    std::function<void()> prepare = nullptr;
  };
  // Bad names and link targets inside the archive expect EZipError, while a file blocked by a link
  // already on disk expects EFCreateError. The strings holding a NUL pass their length, 10 and 6,
  // because a plain literal would end at the NUL and lose the climbing part.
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
    // Rebuilding both trees keeps one case's links and files out of the next; remove_all deletes a
    // symlink itself, not its target.
    std::filesystem::remove_all(out_);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directory(out_);
    std::filesystem::create_directory(outside);
    WriteFile(outside + "/secret", "secret");
    // This is the file "../x" would reach from the output directory, so an escape shows up as
    // changed content.
    WriteFile(scratch_ / "x", "x outside");
    if (c.prepare) c.prepare();
    ZipArchive a;
    a.members = c.members;
    Write(a);
    // Taken after prepare and Write, so neither the planted links nor the archive count as a
    // change.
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
    // The slash matters: the prefix "out" alone would also drop "outside/secret" from the
    // comparison.
    std::erase_if(before, [](const auto& e) { return e.first.rfind("out/", 0) == 0; });
    std::erase_if(after, [](const auto& e) { return e.first.rfind("out/", 0) == 0; });
    EXPECT_EQ(after, before);
  }
  // The two that succeed wrote inside.
}

// A link member whose parent is absent, or is a regular file as with "first/l", is passed over
// without an exception, and unpacking goes on to "last".
TEST_F(Unpack, ALinkMembersDirectoryIsNeverCreatedForIt) {
  ZipArchive a;
  a.members = {FileMember("first", "first"), LinkMember("missing/l", "target"),
               LinkMember("deeper/still/l", "target", 8), LinkMember("first/l", "target"),
               FileMember("last", "last")};
  Write(a);
  UnpackArchive(archive_, out_);
  // Comparing the full listing also proves that no empty "missing" or "deeper" directory was left
  // behind.
  EXPECT_EQ(Listing(out_), (std::set<std::string>{"first", "last"}));
}

TEST_F(Unpack, ANameThatBeginsWithSlashAndAMemberThroughALinkLandInside) {
  ZipArchive a;
  a.members = {FileMember("/x", "inside"), DirMember("sub/"), LinkMember("l", "sub"),
               FileMember("l/f", "via link")};
  Write(a);
  UnpackArchive(archive_, out_);
  EXPECT_EQ(ReadFile(out_ + "/x"), "inside");
  // The link keeps its relative target text, and the file written through it is then found under
  // "sub".
  EXPECT_EQ(std::filesystem::read_symlink(out_ + "/l"), "sub");
  EXPECT_EQ(ReadFile(out_ + "/sub/f"), "via link");
}

}  // namespace
