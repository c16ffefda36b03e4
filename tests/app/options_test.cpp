/*
 * Drives the command-line check through the program's normal run loop and compares the captured
 * output, then tests the option lookup on its own. The two differ on purpose in what they accept:
 * the check looks at each letter after a single dash, while the lookup compares whole names.
 */
#include "app/options.h"

#include <gtest/gtest.h>

#include "app/tavrik_update.h"
#include "app_test_support.h"

namespace {

// The program with its update procedure left out: one pass is the option
// check alone, as it runs after a completed installation.
class OptionsOnly : public app::TavrikUpdate {
 public:
  using TavrikUpdate::TavrikUpdate;
  void RunStep() override { CheckOptions(); }
};

constexpr const char* kExe = "/opt/tavrik/tavrik-update";

// Builds the expected report for a refused option; its address is printed as sixteen zeros.
std::string Refused(const std::string& line) {
  return "Exception at 0000000000000000: Exception:\n" + line + "\n";
}

TEST(OptionCheck, ReportsTheFirstRefusalOrPrintsTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  };
  const std::string usage = std::string("Usage: ") + kExe + " -h\n";
  // Positions count from 1 and include plain and empty arguments. "-help" is read as single
  // letters: h passes and e is refused. "-hh" passes too, but is not the name "h", so no usage
  // follows. In "-h", "-x" the refusal wins, so the usage waits until all arguments have passed.
  const Case cases[] = {
      {{}, ""},
      {{"-h"}, usage},
      {{"--help"}, usage},
      {{"update", "-h", "more"}, usage},
      {{"-hh"}, ""},
      {{""}, ""},
      {{"update"}, ""},
      {{"-help"}, Refused("Invalid option at position 1: \"e\".")},
      {{"-hx"}, Refused("Invalid option at position 1: \"x\".")},
      {{"-H"}, Refused("Invalid option at position 1: \"H\".")},
      {{"-h:"}, Refused("Invalid option at position 1: \":\".")},
      {{"--HELP"}, Refused("Invalid option at position 1: \"HELP\".")},
      {{"--help=yes"}, Refused("Option at position 1 does not allow an argument: help.")},
      {{"--help="}, Refused("Option at position 1 does not allow an argument: help.")},
      {{"-"}, Refused("Invalid option at position 1: \"-\".")},
      {{"--"}, Refused("Invalid option at position 1: \"\".")},
      {{"--=x"}, Refused("Invalid option at position 1: \"\".")},
      {{"update", "-x"}, Refused("Invalid option at position 2: \"x\".")},
      {{"-x", "-y"}, Refused("Invalid option at position 1: \"x\".")},
      {{"-h", "-x"}, Refused("Invalid option at position 2: \"x\".")},
      {{"", "--help", "-x"}, Refused("Invalid option at position 3: \"x\".")},
      {{"-x\n\xff"}, Refused("Invalid option at position 1: \"x\".")},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& a : c.args) trace += "[" + a + "] ";
    SCOPED_TRACE(trace);
    app_test::CapturedOutput out;
    OptionsOnly program(c.args, kExe, out.console());
    program.RunUntilStopped();
    EXPECT_EQ(out.text(), c.output);
    EXPECT_TRUE(program.StopRequested());
    // A refused option also ends with status 0.
    EXPECT_EQ(program.ExitStatus(), 0);
  }
}

TEST(OptionCheck, UsageWithoutAnExecutablePathHasTwoBlanks) {
  app_test::CapturedOutput out;
  OptionsOnly program({"-h"}, "", out.console());
  program.RunUntilStopped();
  // The path is inserted as it is, so an empty one leaves the blanks on both of its sides.
  EXPECT_EQ(out.text(), "Usage:  -h\n");
}

TEST(OptionGiven, MatchesWholeNamesAndIgnoresLongValues) {
  struct Case {
    std::vector<std::string> args;
    bool given;
  };
  // The number of dashes does not tie a name to its form: "--h" and "-help" both match. A value
  // after = is cut off only behind two dashes, so "--help=1" matches and "-h=1" does not.
  const Case cases[] = {
      {{"-h"}, true},    {{"--help"}, true}, {{"--help=1"}, true}, {{"--h"}, true},
      {{"-help"}, true}, {{"-hh"}, false},   {{"-h=1"}, false},    {{"h"}, false},
      {{"-"}, false},    {{"--"}, false},    {{"x", "-h"}, true},  {{"---help"}, false},
  };
  for (const Case& c : cases) {
    // back() needs at least one argument, so no row may have an empty list.
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(app::OptionGiven(c.args, 'h', "help"), c.given);
  }
}

}  // namespace
