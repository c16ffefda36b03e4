// The administrator's command after an installation (the run wrapper's
// --on-installed): a scanner that keeps its signatures in memory learns of
// the new set only when something tells it. The command is the
// administrator's own text, run by /bin/sh -c as such options are; what the
// update server chose (the versions) reaches it only as environment values,
// never as part of the command line. It runs in a process group of its own,
// with a time limit: past it the group gets SIGTERM, and SIGKILL a few
// seconds later. Termination signals that reach the wrapper meanwhile are
// passed on to the group. Nothing throws.
#ifndef OPS_HOOK_COMMAND_H_
#define OPS_HOOK_COMMAND_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "ops/line_splitter.h"

namespace ops {

// The variables the command finds: the version installed now, the one before
// it ("" when there was none) and the data directory.
inline constexpr char kNewVersionVariable[] = "TAVRIK_UPDATE_NEW_VERSION";
inline constexpr char kPreviousVersionVariable[] = "TAVRIK_UPDATE_PREVIOUS_VERSION";
inline constexpr char kDataDirVariable[] = "TAVRIK_UPDATE_DATA_DIR";

// The default time limit: long enough for a scanner's reload.
inline constexpr std::int64_t kHookTimeLimitSeconds = 300;

// A piece of a line the command printed; `error_output` for its standard
// error.
using HookOutput = std::function<void(const LinePiece& piece, bool error_output)>;

struct HookRun {
  std::string command;
  std::vector<std::pair<std::string, std::string>> environment;  // added or replaced
  std::chrono::seconds time_limit{kHookTimeLimitSeconds};
};

// How the command ended: "" when it exited with 0, otherwise why the run
// fails, for the status file's detail.
std::string RunHookCommand(const HookRun& run, const HookOutput& output);

}  // namespace ops

#endif  // OPS_HOOK_COMMAND_H_
