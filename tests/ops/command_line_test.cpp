/*
 * Runs the option reader on made-up command lines and compares its whole effect as one string.
 * Read builds an argv, lets the reader store values through its targets into local variables, and
 * then prints those variables or the refusal. The table therefore covers values, untouched
 * defaults, the operand index and error texts in the same way.
 */
#include "ops/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// What one reading took, in one line: "status=a warning=7200 help operands=3",
// with "output=d" only when that option came.
std::string Read(std::vector<std::string> args) {
  // Element 0 is the program name, so an empty argument list gives operands=1.
  args.insert(args.begin(), "tool");
  // The pointers lead into the strings of args, so args must not change from here on. The closing
  // null is the usual end of an argv and is not counted in argc.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  // These starting values show up in the result when an option was not given: "-" and -1 are
  // printed, while an empty optional is left out.
  std::string status = "-";
  std::int64_t warning = -1;
  std::optional<std::int64_t> critical;
  std::optional<std::string> output;
  bool help = false;
  const ops::CommandLine line =
      ops::ReadCommandLine(static_cast<int>(args.size()), argv.data(),
                           {{"status-file", 0, true, ops::PathInto(status)},
                            {"warning", 'w', true, ops::AgeInto(warning)},
                            {"critical", 'c', true, ops::AgeInto(critical)},
                            {"output-dir", 'o', true, ops::PathInto(output)},
                            {"help", 'h', false, ops::FlagInto(help)}});
  // A refusal replaces the whole result, so values stored before the bad option are not shown.
  if (!line.error.empty()) return "refused: " + line.error;
  std::string taken = "status=" + status + " warning=" + std::to_string(warning);
  if (critical) taken += " critical=" + std::to_string(*critical);
  if (output) taken += " output=" + *output;
  if (help) taken += " help";
  // This is an index into argv, not a count: in tool --status-file a -- -w 1s the first operand,
  // -w, is element 4.
  return taken + " operands=" + std::to_string(line.operands);
}

TEST(CommandLine, ReadsOptionsUpToTheFirstOperandAndRefusesWithOneReason) {
  struct Case {
    std::vector<std::string> args;
    std::string taken;
  };
  const Case cases[] = {
      {{}, "status=- warning=-1 operands=1"},
      {{"--status-file", "a", "-w", "2h", "-c3d"},
       "status=a warning=7200 critical=259200 operands=6"},
      {{"--status-file=a", "--warn", "1m", "--critical=0"},
       "status=a warning=60 critical=0 operands=5"},
      // What follows the first operand, or "--", is the operands', options or not.
      {{"-h", "prog", "-w", "1s", "--status-file"}, "status=- warning=-1 help operands=2"},
      {{"--status-file", "a", "--", "-w", "1s"}, "status=a warning=-1 operands=4"},
      {{"-w", "5", "-w", "6"}, "status=- warning=6 operands=5"},
      {{"--status-file"}, "refused: option needs a value: --status-file"},
      {{"-w"}, "refused: option needs a value: -w"},
      {{"--status-file="}, "refused: empty path"},
      {{"--output-dir", "d", "-o", "e"}, "status=- warning=-1 output=e operands=5"},
      {{"--output-dir="}, "refused: empty path"},
      {{"-o", ""}, "refused: empty path"},
      {{"--unknown", "x"}, "refused: unknown option: --unknown"},
      {{"--unknown=x"}, "refused: unknown option: --unknown=x"},
      {{"-x"}, "refused: unknown option: -x"},
      {{"-hx"}, "refused: unknown option: -x"},
      {{"--help=yes"}, "refused: option takes no value: --help"},
      {{"-w", "soon"}, "refused: not an age (such as 3d): \"soon\""},
      {{"--critical", "3d", "--warning", "1y"}, "refused: not an age (such as 3d): \"1y\""},
  };
  // The brackets keep an empty argument visible in a failure message: -o with an empty value
  // prints as [-o][].
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& arg : c.args) trace += "[" + arg + "]";
    SCOPED_TRACE(trace);
    EXPECT_EQ(Read(c.args), c.taken);
  }
}

}  // namespace
