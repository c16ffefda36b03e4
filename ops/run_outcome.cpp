/*
 * Turns what is known about a finished run into one verdict and maps outcomes to and from their
 * names. OutputScanner collects evidence as lines come in: two flags from exact lines and the kept
 * start of an error report. Decide reads that evidence, so it belongs after the last line has been
 * fed.
 */
#include "ops/run_outcome.h"

#include <cstring>

#include "common/program_texts.h"

namespace ops {

using common::kReportHead;

std::string_view OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kInstalled:
      return "installed";
    case Outcome::kNothingNew:
      return "nothing-new";
    // Leaves the switch so that a value outside the enumerators is named "failed" too.
    case Outcome::kFailed:
      break;
  }
  return "failed";
}

std::optional<Outcome> OutcomeFromName(std::string_view name) {
  for (const Outcome o : kOutcomes) {
    if (name == OutcomeName(o)) return o;
  }
  return std::nullopt;
}

bool OutputScanner::Line(std::string_view start, bool complete) {
  if (!in_report_ && start.substr(0, kReportHead.size()) == kReportHead) in_report_ = true;
  if (in_report_) {
    // The size never passes kReportBytes, so the subtraction below cannot wrap: at 1023 bytes the
    // LF fills the report and nothing is appended; at 1024 the LF is skipped too.
    if (!report_.empty() && report_.size() < kReportBytes) report_ += '\n';
    report_.append(start.substr(0, kReportBytes - report_.size()));
    return true;
  }
  // A cut line may match only by its start, so it sets no flag.
  if (complete && start == common::kCheckedLine) checked_ = true;
  if (complete && start == common::kUnpackedLine) unpacked_ = true;
  return false;
}

Verdict Decide(const ProcessEnd& end, const OutputScanner& output, std::string_view reason) {
  if (!end.start_error.empty()) return {Outcome::kFailed, end.start_error};
  if (end.signal != 0) {
    // strsignal may return null on some systems.
    const char* name = ::strsignal(end.signal);
    return {Outcome::kFailed, "killed by signal " + std::to_string(end.signal) +
                                  (name != nullptr ? std::string(" (") + name + ")" : "")};
  }
  if (end.exit_status == common::kUnhandledErrorStatus) {
    return {Outcome::kFailed, "exit status 217: error outside the update run"};
  }
  auto failed = [reason](std::string_view otherwise) {
    return Verdict{Outcome::kFailed, std::string(reason.empty() ? otherwise : reason)};
  };
  if (output.report_seen()) return failed("error report");
  if (end.exit_status == 0) {
    if (output.unpacked()) return {Outcome::kInstalled, ""};
    return failed("exit status 0 without an installation or an error report");
  }
  if (end.exit_status == common::kNothingNewStatus) {
    if (output.checked()) return {Outcome::kNothingNew, ""};
    // Only a recorded digest that is empty (a state file cut short) compares
    // equal to the empty digest of an index that never arrived.
    return failed("the index was not fetched");
  }
  return {Outcome::kFailed, "exit status " + std::to_string(end.exit_status)};
}

}  // namespace ops
