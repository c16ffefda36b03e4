// Crafted archives against the real unpacking: each ends with its documented
// error or extracts safely, and nothing outside the output directory changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "support/files.h"
#include "support/scratch_dir.h"
#include "support/tree_snapshot.h"
#include "support/zip_builder.h"
#include "unzip/archive_unpack.h"

namespace {

using namespace testing_support;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// One accepted end: an error class with its message ("{archive}" stands for
// the archive's path; a leading "~" means "contains"), or {"", ""} for a
// completed extraction.
using Outcome = std::pair<std::string, std::string>;
// The pair of empty strings doubles as the starting value of a run's result, so a run that throws
// nothing compares equal to this outcome.
const Outcome kExtracts{"", ""};
const Outcome kReadError{"EReadError", "Stream read error"};
const Outcome kCorrupt{"EZipError", "Corrupt ZIP file {archive}."};
const Outcome kBufferError{"Edecompressionerror", "buffer error"};

// An aggregate filled by position: a case may stop after its accepted outcomes, and one that needs
// nothing_written has to spell out files, if only as {}. The files are looked at only when
// extraction completed, so a case that expects an error can leave them empty.
struct HostileCase {
  const char* title;
  ZipArchive archive;
  std::vector<Outcome> accepted;
  // Files below the output directory and their content after a completed
  // extraction.
  std::vector<std::pair<std::string, std::string>> files = {};
  // True when the failure belongs to the validation pass: nothing written.
  bool nothing_written = false;
};

// Stored, a Unix file dated 1 January 2024.
ZipMember File(std::string name, std::string content) {
  ZipMember m;
  m.name = std::move(name);
  m.content = std::move(content);
  m.method = 0;
  m.made_by_version = 20;
  m.external_attributes = kUnixFile;
  m.dos_date = DosDate(2024, 1, 1);
  return m;
}

// The target travels as the member's content; only the attributes make it a link.
ZipMember Link(std::string name, std::string target) {
  ZipMember m = File(std::move(name), std::move(target));
  m.external_attributes = kUnixLink;
  return m;
}

ZipMember Dir(std::string name, std::uint32_t mode = 0040777u) {
  ZipMember m = File(std::move(name), "");
  m.external_attributes = UnixAttributes(mode);
  return m;
}

// Compresses m.content, because the parameter has been moved from by then. The plain text stays in
// content and the stream goes into data, so a case can replace the stream alone.
ZipMember Deflated(std::string name, std::string content) {
  ZipMember m = File(std::move(name), std::move(content));
  m.method = 8;
  m.data = RawDeflate(m.content, 9);
  return m;
}

std::vector<HostileCase> Cases() {
  std::vector<HostileCase> cases;
  // Takes the case by value, so a block below can change its member or archive afterwards and add
  // it again without altering the case already stored.
  auto add = [&](HostileCase c) { cases.push_back(std::move(c)); };

  add({"name climbing out", {{File("../escaped", "x")}}, {{"EZipError", "~../escaped"}}});
  // "a" goes one level down, the first ".." returns to the output directory and the second leaves
  // it, so a check of the name's start alone would not catch it.
  add({"name climbing out from a subdirectory",
       {{File("a/../../escaped", "x")}},
       {{"EZipError", "~a/../../escaped"}}});
  add({"name climbing two levels",
       {{File("../../escaped", "x")}},
       {{"EZipError", "~../../escaped"}}});
  // The whole name is one file name, backslash included, and the file is expected under exactly
  // that name inside the output directory.
  add({"a backslash is no separator here",
       {{File("..\\escaped", "x")}},
       {kExtracts},
       {{"..\\escaped", "x"}}});
  add({"absolute name stays inside",
       {{File("/abs-name", "abs")}},
       {kExtracts},
       {{"abs-name", "abs"}}});
  // Both leading slashes are dropped, not just one: what remains is the relative path
  // etc/abs-name.
  add({"doubly absolute name stays inside",
       {{File("//etc/abs-name", "abs")}},
       {kExtracts},
       {{"etc/abs-name", "abs"}}});
  add({"absolute link target", {{Link("l", "/etc")}}, {{"EZipError", "~l"}}});
  add({"link target climbing out", {{Link("l", "../..")}}, {{"EZipError", "~l"}}});
  add({"escaping link followed by a member written through it",
       {{Link("l", "../"), File("l/planted", "x")}},
       {{"EZipError", "~l"}}});
  // Order matters: the directory and the link must exist before the third member is written. The
  // content is looked for at sub/x, the place the link leads to.
  add({"link inside followed by a member written through it",
       {{Dir("sub/"), Link("l", "sub"), File("l/x", "through")}},
       {kExtracts},
       {{"sub/x", "through"}}});
  // The explicit length keeps the NUL in the string; built from the literal alone, it would end
  // after the two dots. The same holds for the lengths in the cases below.
  add({"link target with a NUL after two dots",
       {{Link("l", std::string("..\0", 3)), File("l/planted", "x")}},
       {{"EZipError", "~l"}}});
  add({"link target with a NUL hiding a climb",
       {{Link("l", std::string("a\0/../..", 8))}},
       {{"EZipError", "~l"}}});
  // An empty message beside an error class accepts whatever message that class carries.
  add({"directory name with a NUL after two dots",
       {{Dir(std::string("..\0/", 4))}},
       {{"EZipError", ""}}});
  add({"file name with a NUL after two dots",
       {{File(std::string("..\0/x", 5), "x")}},
       {{"EZipError", ""}}});
  add({"file name with a NUL before a climb",
       {{File(std::string("x\0/../../escaped", 16), "x")}},
       {{"EZipError", ""}}});

  {
    ZipMember second = File("b", "second");
    second.local_offset = 0;  // the first member's local header again
    // Nothing may be written, not even "a", whose own entry is sound: the overlap has to be found
    // before the first member is extracted.
    add({"two members sharing one local header",
         {{File("a", "first"), second}},
         {{"EZipError", "Cannot unzip item \"b\" : its data overlaps another member's."}},
         {},
         true});
  }
  {
    ZipMember m = File("a", "data");
    m.compressed_size = 0x00FFFFFF;  // runs over the central directory to the end
    // Only the error is fixed here; nothing_written stays false, so output left from before the
    // failure is allowed.
    add({"stored data running past the end of the file", {{m}}, {kReadError}});
  }
  {
    ZipMember m = File("a", "data");
    m.local_offset = 0x7FFFFFF0;
    add({"local header offset past the end", {{m}}, {kReadError}});
  }
  {
    ZipArchive a{{File("a", "data")}};
    a.entries_this_disk = 0xFFFF;
    a.total_entries = 0xFFFF;
    // A central directory entry takes at least 46 bytes, so 65535 of them would need about 3 MB,
    // while this archive holds one small member.
    add({"entry count larger than the file can hold", a, {kReadError}, {}, true});
  }
  {
    ZipArchive a{{File("a", "data")}};
    a.directory_offset = 0x7FFFFFF0;
    add({"central directory offset past the end", a, {kReadError}, {}, true});
  }
  {
    // A stored block that announces 65535 bytes more than the file has. The
    // member lies after the end record, so nothing but the end of the file
    // cuts it.
    ZipMember m = Deflated("a", "plain");
    // Deflate follows a stored block's length with its complement, so ff ff needs 00 00 after it.
    // With a mismatched pair the stream would be invalid rather than short, and the error a
    // different one.
    m.data = std::string("\x00\xff\xff\x00\x00", 5);
    m.after_end = true;
    add({"deflate stream that never ends within the file", {{m}}, {kBufferError}});
    m.after_end = false;
    add({"deflate stream running on into the central directory",
         {{m}},
         {{"EZipError", "Cannot unzip item \"a\" : its data overlaps another member's."}}});
  }
  {
    ZipMember m = Deflated("a", std::string(4000, 'z'));
    // The block announces 65535 bytes and brings 100, so some data can be decoded before the input
    // runs out.
    m.data = std::string("\x00\xff\xff\x00\x00", 5) + std::string(100, 'z');
    m.after_end = true;
    add({"deflate stream cut short", {{m}}, {kBufferError}});
    m.after_end = false;
    add({"deflate stream cut short by the central directory",
         {{m}},
         {{"EZipError", "Cannot unzip item \"a\" : its data overlaps another member's."}}});
  }
  {
    ZipMember m = File("a", "data");
    // The field claims 65535 bytes and 8 follow. Several ends are accepted; the checks outside the
    // output directory apply to each of them.
    m.central_extra = Le16(0x0001) + Le16(0xFFFF) + Le64(4);  // data size past the field
    add({"ZIP64 extra field longer than the extra area",
         {{m}},
         {kExtracts, kReadError, kCorrupt, {"EZipError", ""}},
         {}});
  }
  {
    ZipMember m = File("a", "data");
    // The field claims 16384 bytes and 4 follow, yet the member must extract with its content
    // intact.
    m.central_extra = Le16(0x5455) + Le16(0x4000) + "abcd";
    m.local_extra = Le16(0x5455) + Le16(0x4000) + "abcd";
    add({"other extra field longer than the extra area", {{m}}, {kExtracts}, {{"a", "data"}}});
  }
  {
    ZipMember m = File("a", "data");
    // The field announces 16 bytes but holds 8 + 4 = 12.
    m.local_extra = Le16(0x0001) + Le16(16) + Le64(4) + Le32(0x7FFFFFFF);  // cut short
    add({"local ZIP64 field cut short by the extra length",
         {{m}},
         {kExtracts, kReadError, kCorrupt, {"EZipError", ""}}});
  }
  {
    ZipArchive a{{File("a", "data")}};
    a.lone_locator_offset = 0x7FFFFFFFULL;
    add({"ZIP64 locator pointing beyond the file", a, {kReadError}, {}, true});
  }
  {
    ZipArchive a{{File("a", "data")}};
    // Offset 0 can be read, so the failure is a corrupt archive, not the read error of the case
    // above.
    a.lone_locator_offset = 0;  // a local header, not a ZIP64 end record
    add({"ZIP64 locator pointing at no ZIP64 record", a, {kCorrupt}, {}, true});
  }
  return cases;
}

std::string Expand(std::string text, const std::string& archive) {
  const auto at = text.find("{archive}");
  if (at != std::string::npos) text.replace(at, 9, archive);
  return text;
}

// The class must be equal in each case; the message is compared after the archive's path is filled
// in. "~../escaped" accepts a message with "../escaped" anywhere in it, and without the "~" the
// whole text must agree.
bool Matches(const Outcome& accepted, const Outcome& got, const std::string& archive) {
  if (accepted.first != got.first) return false;
  const std::string message = Expand(accepted.second, archive);
  if (accepted.first.empty() || message.empty()) return true;
  if (message[0] == '~') return got.second.find(message.substr(1)) != std::string::npos;
  return got.second == message;
}

TEST(HostileArchiveTest, EachEndsWithItsErrorOrExtractsInsideTheOutputDirectory) {
  for (const HostileCase& c : Cases()) {
    SCOPED_TRACE(c.title);
    testing_support::ScratchDir scratch;
    const std::string world = scratch / "world";
    std::filesystem::create_directories(world + "/out");
    // The two marker files sit where climbs would land: "../escaped" resolves into world,
    // "../../escaped" into the scratch directory above it.
    WriteFile(world + "/outside.txt", "outside\n");
    WriteFile(scratch / "top.txt", "top\n");
    const std::string archive = world + "/archive.zip";
    WriteFile(archive, BuildZip(c.archive));
    const std::string out = world + "/out/";
    // Taken after the archive is written, so a change to the archive itself shows up as well. The
    // output directory is left out because extraction may change it.
    const TreeSnapshot before =
        SnapshotTree(scratch.path(), SnapshotDetail::kEveryChange, {world + "/out"});

    Outcome got = kExtracts;
    try {
      unzip::UnpackArchive(archive, out);
    } catch (const common::Exception& e) {
      got = {std::string(e.ClassName()), e.message()};
    }
    bool accepted = false;
    for (const Outcome& o : c.accepted) accepted = accepted || Matches(o, got, archive);
    EXPECT_TRUE(accepted) << "ended with " << (got.first.empty() ? "success" : got.first) << " \""
                          << got.second << "\"";

    // Checked however the run ended: an expected error does not excuse a change outside.
    EXPECT_EQ(SnapshotDifferences(before, SnapshotTree(scratch.path(), SnapshotDetail::kEveryChange,
                                                       {world + "/out"})),
              "");
    // The snapshots skip the output directory, so links left inside it need this check of their
    // own.
    EXPECT_EQ(FindEscapingLink(out), "");
    if (got.first.empty()) {
      for (const auto& [name, content] : c.files) {
        ASSERT_TRUE(Exists(out + name)) << name;
        EXPECT_EQ(ReadFile(out + name), content) << name;
      }
    }
    if (c.nothing_written) {
      EXPECT_TRUE(std::filesystem::is_empty(out));
    }
  }
}

}  // namespace
