#include "ops/command_line.h"

#include <getopt.h>

#include "ops/ages.h"

namespace ops {

namespace {

// getopt_long's value for the long option rules[i]; short ones are letters.
constexpr int kLong = 256;

// How the option getopt_long calls `c` was written, for a message.
std::string Spelling(int c, const std::vector<OptionRule>& rules) {
  if (c >= kLong) return std::string("--") + rules[static_cast<std::size_t>(c - kLong)].name;
  return std::string("-") + static_cast<char>(c);
}

}  // namespace

CommandLine ReadCommandLine(int argc, char** argv, const std::vector<OptionRule>& rules) {
  // "+": stop at the first operand; ":": report a missing value as such.
  std::string letters = "+:";
  std::vector<option> longs;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const OptionRule& rule = rules[i];
    if (rule.letter != 0) {
      letters += rule.letter;
      if (rule.takes_value) letters += ':';
    }
    longs.push_back({rule.name, rule.takes_value ? required_argument : no_argument, nullptr,
                     kLong + static_cast<int>(i)});
  }
  longs.push_back({nullptr, 0, nullptr, 0});
  opterr = 0;
  optind = 0;  // glibc: start afresh, also after an earlier reading
  for (;;) {
    const int c = ::getopt_long(argc, argv, letters.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    if (c == ':') return {0, "option needs a value: " + Spelling(optopt, rules)};
    if (c == '?') {
      // An unknown long option leaves no optopt; getopt_long has moved past it.
      if (optopt == 0) return {0, std::string("unknown option: ") + argv[optind - 1]};
      if (optopt >= kLong) return {0, "option takes no value: " + Spelling(optopt, rules)};
      return {0, "unknown option: " + Spelling(optopt, rules)};
    }
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const OptionRule& rule = rules[i];
      if (c != kLong + static_cast<int>(i) && c != rule.letter) continue;
      if (std::string refusal = rule.take(optarg != nullptr ? optarg : ""); !refusal.empty()) {
        return {0, refusal};
      }
      break;
    }
  }
  return {optind, ""};
}

TakeValue AgeInto(std::int64_t& out) {
  return [&out](const std::string& value) {
    const std::optional<std::int64_t> age = ParseAge(value);
    if (!age) return "not an age (such as 3d): \"" + value + "\"";
    out = *age;
    return std::string();
  };
}

TakeValue AgeInto(std::optional<std::int64_t>& out) {
  return [&out](const std::string& value) { return AgeInto(out.emplace())(value); };
}

TakeValue PathInto(std::string& out) {
  return [&out](const std::string& value) {
    if (value.empty()) return std::string("empty path");
    out = value;
    return std::string();
  };
}

TakeValue PathInto(std::optional<std::string>& out) {
  return [&out](const std::string& value) { return PathInto(out.emplace())(value); };
}

TakeValue FlagInto(bool& out) {
  return [&out](const std::string&) {
    out = true;
    return std::string();
  };
}

}  // namespace ops
