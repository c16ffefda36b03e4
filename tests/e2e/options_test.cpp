// The option check through the real executable, after an installation.
#include <filesystem>

#include "e2e/program_fixture.h"
#include "support/files.h"
#include "support/zip_builder.h"

namespace e2e {
namespace {

class OptionsTest : public ProgramTest {};

// The address is written out as zeros because the output is compared without masking; the program
// really prints zeros for these reports.
std::string OptionReport(const std::string& message) {
  return "Exception at 0000000000000000: Exception:\n" + message + "\n";
}

TEST_F(OptionsTest, ArgumentsAreCheckedAfterTheUpdate) {
  testing_support::ZipArchive archive;
  testing_support::ZipMember member;
  member.name = "avvscan.dat";
  member.content = "signatures\n";
  archive.members.push_back(member);
  Publish("abc", "1", "a.zip", "/", testing_support::BuildZip(archive));
  const std::string usage = "Usage: " + ExePath() + " -h\n";

  struct Case {
    std::vector<std::string> args;
    std::string tail;  // what follows "Unpacking ok"
  };
  // Letters after a single dash are checked one by one, so "-help" passes "h" and fails at "e".
  // Positions count from 1 and include plain words, which puts "-x" after "update" at 2. Only the
  // first bad option is reported, and it replaces the usage text even after a valid "-h". "-hh" is
  // accepted but prints nothing.
  const Case cases[] = {
      {{}, ""},
      {{"-h"}, usage},
      {{"--help"}, usage},
      {{"update", "--help"}, usage},
      {{"-hh"}, ""},
      {{""}, ""},
      {{"-help"}, OptionReport("Invalid option at position 1: \"e\".")},
      {{"-hx"}, OptionReport("Invalid option at position 1: \"x\".")},
      {{"-H"}, OptionReport("Invalid option at position 1: \"H\".")},
      {{"--HELP"}, OptionReport("Invalid option at position 1: \"HELP\".")},
      {{"--help=yes"}, OptionReport("Option at position 1 does not allow an argument: help.")},
      {{"--help="}, OptionReport("Option at position 1 does not allow an argument: help.")},
      {{"-"}, OptionReport("Invalid option at position 1: \"-\".")},
      {{"--"}, OptionReport("Invalid option at position 1: \"\".")},
      {{"--=x"}, OptionReport("Invalid option at position 1: \"\".")},
      {{"update", "-x"}, OptionReport("Invalid option at position 2: \"x\".")},
      {{"-x", "-y"}, OptionReport("Invalid option at position 1: \"x\".")},
      {{"-h", "-x"}, OptionReport("Invalid option at position 2: \"x\".")},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    // The published digest stays "abc" throughout, so without this the second case would find
    // nothing new and exit with 1 before the installation lines.
    std::filesystem::remove(ExeDir() + "tavrik.conf");
    const auto result = Run(c.args);
    // An invalid option does not change the exit status; only the text after the installation
    // lines shows it.
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, InstalledLines() + c.tail);
  }
}

}  // namespace
}  // namespace e2e
