// The command lines of the operations tools, read one way: long options as
// "--name VALUE" or "--name=VALUE" (or a unique abbreviation), short ones as
// "-x VALUE" or "-xVALUE", and "--" to end them. Reading stops at the first
// operand, so what follows it (the run wrapper's program and its arguments)
// is left alone. Nothing throws; a refusal comes back as a text.
#ifndef OPS_COMMAND_LINE_H_
#define OPS_COMMAND_LINE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ops {

// Takes an option's value ("" for one without); returns "" or why the
// command line is refused.
using TakeValue = std::function<std::string(const std::string& value)>;

struct OptionRule {
  const char* name;  // the long name, without "--"
  char letter;       // the short name, or 0 for none
  bool takes_value;
  TakeValue take;
};

struct CommandLine {
  int operands = 0;   // the index in argv of the first operand (argc: none)
  std::string error;  // not empty: refused, for this reason
};

// Reads the options of argv[1...] in order, calling each one's `take`; stops
// at the first refusal.
CommandLine ReadCommandLine(int argc, char** argv, const std::vector<OptionRule>& rules);

// `take` functions that store into `out`, which must outlive them: an age
// (ParseAge), a path that is not empty, true for a flag.
TakeValue AgeInto(std::int64_t& out);
TakeValue AgeInto(std::optional<std::int64_t>& out);
TakeValue PathInto(std::string& out);
TakeValue PathInto(std::optional<std::string>& out);
TakeValue FlagInto(bool& out);

}  // namespace ops

#endif  // OPS_COMMAND_LINE_H_
