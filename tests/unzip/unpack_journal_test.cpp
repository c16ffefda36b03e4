/*
 * Round-trips a journal through the real file system: a JournalWriter puts directory, link and
 * move records into a scratch directory, and ParseJournal turns the file's text back into a
 * Journal. The moves then serve as the reference for parsing every proper prefix of that same
 * text.
 */
#include "unzip/unpack_journal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using unzip::Journal;

bool operator==(const Journal::Move& a, const Journal::Move& b) {
  return a.dir == b.dir && a.name == b.name && a.temp == b.temp && a.backup == b.backup &&
         a.inode == b.inode;
}

// What is written reads back as it was, names of any bytes included, and a
// journal cut short anywhere (a kill while it was written) reads back as the
// records before the cut, never as a record that was not written.
TEST(UnpackJournal, ReadsBackWhatWasWrittenAndACutJournalAsTheWholeRecordsBeforeTheCut) {
  testing_support::ScratchDir scratch;
  const unzip::ConfinedDir root = unzip::ConfinedDir::OpenCallerPath(scratch.path(), false);
  ASSERT_TRUE(root.valid());
  // The second name holds a newline, a NUL and text shaped like the start of a move record, so a
  // parser that split on line ends would misread it. Its length is passed because the NUL would
  // otherwise end the string; its last number is the largest 64-bit value.
  const std::vector<Journal::Move> moves = {
      {"", "avvscan.dat", 1, 2, 3},
      {"sub/", std::string("a name\nwith 12:34 M 0: and \0 bytes", 33), 0xFFFFFFFFFFFFULL,
       0xABCDEF012345ULL, 18446744073709551615ULL},
      {"d\n/e/", "x", 7, 8, 9},
  };
  unzip::JournalWriter writer(root);
  ASSERT_TRUE(writer.made());
  writer.Add(Journal::Directory{"sub/", 0750, {{315532800, 0}, {946684800, 5}}});
  writer.Add(Journal::Link{"", "current"});
  for (const Journal::Move& move : moves) writer.Add(move);
  common::UniqueFd fd;
  ASSERT_TRUE(writer.Finish(fd));
  fd.reset();
  const std::string text =
      testing_support::ReadFile(scratch.path() + "/" + std::string(unzip::kJournalName));

  const Journal whole = unzip::ParseJournal(text);
  ASSERT_EQ(whole.directories.size(), 1u);
  EXPECT_EQ(whole.directories[0].dir, "sub/");
  EXPECT_EQ(whole.directories[0].mode, 0750u);
  EXPECT_EQ(whole.directories[0].times[1].tv_sec, 946684800);
  EXPECT_EQ(whole.directories[0].times[1].tv_nsec, 5);
  ASSERT_EQ(whole.links.size(), 1u);
  EXPECT_EQ(whole.links[0].name, "current");
  ASSERT_EQ(whole.moves.size(), moves.size());
  // Compared inside the test body because gtest's own templates would not find an operator==
  // declared in this unnamed namespace.
  for (std::size_t i = 0; i < moves.size(); ++i) EXPECT_TRUE(whole.moves[i] == moves[i]) << i;

  std::size_t last = 0;
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    const Journal part = unzip::ParseJournal(text.substr(0, cut));
    // Bounds the index into moves below.
    ASSERT_LE(part.moves.size(), moves.size());
    for (std::size_t i = 0; i < part.moves.size(); ++i) {
      ASSERT_TRUE(part.moves[i] == moves[i]) << "cut at " << cut;
    }
    ASSERT_GE(part.moves.size(), last) << "cut at " << cut;
    last = part.moves.size();
  }
  // The last cut drops just the final byte, so at most two of the three moves may be read there.
  EXPECT_LT(last, moves.size()) << "a journal cut before its end read as whole";
  EXPECT_TRUE(unzip::ParseJournal("something else\nM 0: 1:x 1 2 3\n").moves.empty());
}

}  // namespace
