/*
 * Checks the argument list for refused options and searches it for a given one. The two functions
 * share no state: OptionGiven does not validate, so a caller that wants bad options refused calls
 * ValidateOptions first.
 */
#include "app/options.h"

#include <algorithm>

#include "common/errors.h"

namespace app {

namespace {

std::string Invalid(int position, std::string_view what) {
  return common::Format(kInvalidOptionMessage, {position, what});
}

}  // namespace

std::string ValidateOptions(const std::vector<std::string>& arguments,
                            std::string_view short_options,
                            const std::vector<std::string>& long_options) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string_view arg = arguments[i];
    const int position = static_cast<int>(i + 1);
    if (arg.empty() || arg[0] != '-') continue;  // a plain argument
    if (arg == "-") return Invalid(position, arg);
    // The tests above leave at least two bytes, so arg[1] exists. A bare "--" goes on with an
    // empty name.
    if (arg[1] == '-') {
      std::string_view name = arg.substr(2);
      const std::size_t eq = name.find('=');
      const bool has_value = eq != std::string_view::npos;
      if (has_value) name = name.substr(0, eq);
      const bool known =
          std::find(long_options.begin(), long_options.end(), name) != long_options.end();
      // An unknown name is refused before its value is considered: with only "help" listed,
      // "--foo=1" is reported as invalid, "--help=1" as not allowing an argument.
      if (!known) return Invalid(position, name);
      if (has_value) return common::Format(kOptionWithArgumentMessage, {position, name});
      continue;
    }
    // A run of option letters; ":" is never a letter, since in option strings
    // it marks a letter that takes a value.
    for (const char letter : arg.substr(1)) {
      if (letter == ':' || short_options.find(letter) == std::string_view::npos) {
        // Only the offending letter is quoted: with "h" allowed, "-hx" reports "x".
        return Invalid(position, std::string_view(&letter, 1));
      }
    }
  }
  return "";
}

bool OptionGiven(const std::vector<std::string>& arguments, char short_name,
                 std::string_view long_name) {
  for (auto it = arguments.rbegin(); it != arguments.rend(); ++it) {
    std::string_view arg = *it;
    // Requiring two bytes skips a lone "-" and keeps arg[0] valid once the dash is removed.
    if (arg.size() < 2 || arg[0] != '-') continue;
    arg.remove_prefix(1);
    if (arg[0] == '-') {
      arg.remove_prefix(1);
      // Without a "=", find returns npos and substr keeps the whole name.
      arg = arg.substr(0, arg.find('='));
    }
    if (arg == std::string_view(&short_name, 1) || arg == long_name) return true;
  }
  return false;
}

}  // namespace app
