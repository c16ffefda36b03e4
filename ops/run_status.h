// The status file: what the last run of the updater did, written by the run
// wrapper after every run and read by the health check. Lines of key=value:
//
//   time=2026-12-18T18:40:02Z     when the run ended (UTC)
//   outcome=installed             installed, nothing-new or failed
//   last-success=2026-12-18T...Z  when the last successful run ended, if known
//   version=9001                  the installed signature version after it
//   runs-installed=12             runs of each outcome so far, this one included
//   runs-nothing-new=230            (a count of 0 is left out)
//   runs-failed=3
//   warning=cannot write the ...  what went wrong beside the run, if anything
//   detail=error report           why it failed (failed runs only)
//   report=Exception at ...       the start of its error report, if any
//
// Values are byte strings escaped by EscapeText (\\, \n, \xHH for the control
// bytes and whatever else could act on a display), so each stays on its line
// and shows as it reads. Readers ignore keys they do not know. Pure code:
// formatting and parsing only.
#ifndef OPS_RUN_STATUS_H_
#define OPS_RUN_STATUS_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ops/run_outcome.h"

namespace ops {

// At most this many bytes of the installed version are recorded and shown
// (status file, health line, metrics label); the rest is cut. A version is a
// few digits, but the update server chooses it, up to the index's 1 MiB.
inline constexpr std::size_t kMaxVersionBytes = 64;

// The first kMaxVersionBytes bytes of `version`.
std::string_view ShownVersion(std::string_view version);

// Runs counted by outcome, indexed by static_cast<std::size_t>(Outcome).
using RunCounts = std::array<std::uint64_t, 3>;

struct RunStatus {
  std::int64_t time = 0;  // seconds since the epoch
  Outcome outcome = Outcome::kFailed;
  // Installed or nothing new: this run's time, or an earlier one's.
  std::optional<std::int64_t> last_success;
  std::optional<std::string> version;  // none: no state file after the run
  RunCounts runs{};
  std::string warning;  // a problem beside the run's outcome, which it does not change
  std::string detail;
  std::string report;
};

std::string FormatRunStatus(const RunStatus& status);

struct ParsedRunStatus {
  std::optional<RunStatus> status;
  std::string error;  // why `status` is empty: "no time", "bad outcome", ...
};

// Reads the text FormatRunStatus writes; "time" and "outcome" are required.
ParsedRunStatus ParseRunStatus(std::string_view text);

// When the last successful run ended, for the record of the run `status`:
// its own time when it succeeded, else what `previous` (the record before
// it, if one could be read) knew, from its last success or its own success.
std::optional<std::int64_t> LastSuccess(const RunStatus& status,
                                        const std::optional<RunStatus>& previous);

// The counts for the record of the run `status`: those of `previous` with
// this run added. Without a readable record before it they start again from
// this run, which a monitoring system reads as a counter reset.
RunCounts CountRun(const RunStatus& status, const std::optional<RunStatus>& previous);

}  // namespace ops

#endif  // OPS_RUN_STATUS_H_
