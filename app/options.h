// The command-line option rules: which arguments are refused, and whether an
// option was given. Options start with "-", long ones with "--"; names are
// compared case-sensitively. Pure functions over the argument list; no I/O.
#ifndef APP_OPTIONS_H_
#define APP_OPTIONS_H_

#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr std::string_view kInvalidOptionMessage = "Invalid option at position %d: \"%s\"";
inline constexpr std::string_view kOptionWithArgumentMessage =
    "Option at position %d does not allow an argument: %s";

// Examines `arguments` (argument 1 first) against the option letters
// `short_options` and the names `long_options`, none of which takes a value.
// Returns the message of the first refused argument, or "" when all pass.
std::string ValidateOptions(const std::vector<std::string>& arguments,
                            std::string_view short_options,
                            const std::vector<std::string>& long_options);

// True when some argument, searched from the last, is "-" + short_name or
// "--" + long_name (a long option's "=value" ignored).
bool OptionGiven(const std::vector<std::string>& arguments, char short_name,
                 std::string_view long_name);

}  // namespace app

#endif  // APP_OPTIONS_H_
