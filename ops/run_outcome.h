// How one run of the updater ended, as a service manager should see it. The
// program ends with 0 after an installation and after a reported error alike,
// so the verdict also rests on the lines it printed (common/program_texts.h):
// an installation needs the unpacking's line, nothing new the check's, and an
// error report fails the run whatever the exit status. Pure code: no process,
// no file.
#ifndef OPS_RUN_OUTCOME_H_
#define OPS_RUN_OUTCOME_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ops {

enum class Outcome { kInstalled, kNothingNew, kFailed };
// Every outcome, in the order of its value.
inline constexpr Outcome kOutcomes[] = {Outcome::kInstalled, Outcome::kNothingNew,
                                        Outcome::kFailed};

// "installed", "nothing-new", "failed": the names in the status file.
std::string_view OutcomeName(Outcome outcome);
std::optional<Outcome> OutcomeFromName(std::string_view name);

// Follows the program's standard output line by line.
class OutputScanner {
 public:
  // At most this much of an error report is kept for the status file.
  static constexpr std::size_t kReportBytes = 1024;

  // Takes the start of one line (without its LF); `complete` is false when
  // the line goes on beyond `start` (a very long line). Returns true when the
  // line belongs to an error report: the report's first line and everything
  // after it, since the program prints nothing once it has reported.
  bool Line(std::string_view start, bool complete);

  bool report_seen() const { return in_report_; }
  bool checked() const { return checked_; }
  bool unpacked() const { return unpacked_; }
  // The report's lines (their kept starts) joined by LF, at most kReportBytes.
  const std::string& report() const { return report_; }

 private:
  bool in_report_ = false;
  bool checked_ = false;
  bool unpacked_ = false;
  std::string report_;
};

// How the program process ended.
struct ProcessEnd {
  std::string start_error;  // not empty: it never ran, for this reason
  int exit_status = -1;     // when it exited
  int signal = 0;           // when a signal ended it
};

struct Verdict {
  Outcome outcome;
  std::string detail;  // empty on success; otherwise why the run failed
};

// The verdict on a run from how it ended and what it printed. `reason`, the
// first the program's diagnostics gave, stands in the detail of a failure
// its output tells of (an error report, no index, no installation); a start
// error, a signal and an error outside the run keep their own.
Verdict Decide(const ProcessEnd& end, const OutputScanner& output, std::string_view reason = {});

}  // namespace ops

#endif  // OPS_RUN_OUTCOME_H_
