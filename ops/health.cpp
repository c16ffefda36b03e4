/*
 * Turns what the caller found of the state file and of the last run into one verdict and one line
 * of text. An unreadable input ends the evaluation at once as UNKNOWN; otherwise one tally keeps
 * the worst state while text parts and performance data gather in two lists, the set's entry
 * before the run's. The lists are joined only at the end, when the state is final. The file reads
 * neither files nor the clock: the findings and the time are passed in.
 */
#include "ops/health.h"

#include <vector>

#include "common/program_texts.h"
#include "ops/ages.h"
#include "ops/text_escape.h"

namespace ops {

namespace {

std::string_view StateName(PluginState state) {
  switch (state) {
    case PluginState::kOk:
      return "OK";
    case PluginState::kWarning:
      return "WARNING";
    case PluginState::kCritical:
      return "CRITICAL";
    case PluginState::kUnknown:
      break;
  }
  return "UNKNOWN";
}

std::string_view OutcomeText(Outcome outcome) {
  switch (outcome) {
    case Outcome::kInstalled:
      return "installed";
    case Outcome::kNothingNew:
      return "nothing new";
    case Outcome::kFailed:
      break;
  }
  return "failed";
}

// The report without its "Exception at <address>: " head, on one line.
std::string ReportSummary(std::string_view report) {
  // The search starts behind the fixed head, so the first ": " found is the one that ends the
  // address. A report with the head but no such separator stays whole.
  if (report.starts_with(common::kReportHead)) {
    const std::size_t colon = report.find(": ", common::kReportHead.size());
    if (colon != std::string_view::npos) report.remove_prefix(colon + 2);
  }
  std::string line(report);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  return line;
}

// The worst state seen so far. It starts at OK and only rises, so the order of the checks never
// changes the verdict.
class StateTally {
 public:
  void Raise(PluginState state) {
    // Severity is the enumerator's number, so the order of PluginState's values matters here as
    // well as for the exit status.
    if (static_cast<int>(state) > static_cast<int>(state_)) state_ = state;
  }
  // Raises for an age against its thresholds; the note to add to the text.
  std::string Age(std::int64_t age, std::int64_t warning, std::int64_t critical) {
    // Critical is tested first because such an age has normally passed the warning threshold too.
    // Reaching a threshold is enough: with 2d and 7d, 172800 seconds gives " (warning at 2d)" and
    // 604800 gives " (critical at 7d)".
    if (age >= critical) {
      Raise(PluginState::kCritical);
      return " (critical at " + FormatAge(critical) + ")";
    }
    if (age >= warning) {
      Raise(PluginState::kWarning);
      return " (warning at " + FormatAge(warning) + ")";
    }
    return "";
  }
  PluginState state() const { return state_; }

 private:
  PluginState state_ = PluginState::kOk;
};

// Plain seconds, unlike the text's formatted ages: a set 90000 seconds old under the default
// thresholds gives "set_age=90000s;172800;604800;0", where the last field is the minimum.
std::string PerfData(std::string_view label, std::int64_t age, std::int64_t warning,
                     std::int64_t critical) {
  return std::string(label) + "=" + std::to_string(age) + "s;" + std::to_string(warning) + ";" +
         std::to_string(critical) + ";0";
}

}  // namespace

std::string UnknownLine(const std::string& why) {
  return "TAVRIK_UPDATE UNKNOWN - " + EscapeText(why, EscapeFor::kHealthLine);
}

HealthReport EvaluateHealth(const InstalledSet& set, const LastRun& run, const Thresholds& limits,
                            std::int64_t now) {
  // Comes before the tally, so an unreadable status file gives UNKNOWN even when the set's age
  // alone would be CRITICAL. With both unreadable, only the set's error is shown.
  if (set.found == Found::kUnreadable) return {PluginState::kUnknown, UnknownLine(set.error)};
  if (run.found == Found::kUnreadable) return {PluginState::kUnknown, UnknownLine(run.error)};
  StateTally verdict;
  std::vector<std::string> parts;
  std::vector<std::string> perf;
  if (set.found == Found::kPresent) {
    // A modification time ahead of the clock counts as age 0.
    const std::int64_t age = std::max<std::int64_t>(0, now - set.installed);
    std::string version;
    if (set.version.empty()) {
      // An empty or one-line state file: the program installs again at its
      // next run, but what is there now is not known.
      verdict.Raise(PluginState::kWarning);
      version = "state file without a version";
    } else {
      version = "version " + EscapeText(ShownVersion(set.version), EscapeFor::kHealthLine);
    }
    // Age() does two things here: it raises the verdict and returns the note for the text.
    parts.push_back(version + ", set " + FormatAge(age) + " old" +
                    verdict.Age(age, limits.set_warning, limits.set_critical));
    perf.push_back(PerfData("set_age", age, limits.set_warning, limits.set_critical));
  } else {
    // Without a set there is no age, hence no performance data for it; the last run is still
    // evaluated and reported.
    verdict.Raise(PluginState::kCritical);
    parts.push_back("no signature set installed");
  }
  if (run.found == Found::kPresent) {
    const RunStatus& status = run.status;
    const std::int64_t age = std::max<std::int64_t>(0, now - status.time);
    std::string part = "last run " + FormatAge(age) + " ago" +
                       verdict.Age(age, limits.run_warning, limits.run_critical) + ": " +
                       std::string(OutcomeText(status.outcome));
    if (status.outcome == Outcome::kFailed) {
      verdict.Raise(PluginState::kWarning);
      std::string why = status.detail;
      // Detail and report are joined as "detail: report"; if one is empty the other stands without
      // the colon, and if both are empty the parentheses are dropped.
      if (!status.report.empty()) why += (why.empty() ? "" : ": ") + ReportSummary(status.report);
      if (!why.empty()) part += " (" + EscapeText(why, EscapeFor::kHealthLine) + ")";
    }
    parts.push_back(part);
    if (!status.warning.empty()) {
      verdict.Raise(PluginState::kWarning);
      parts.push_back(EscapeText(status.warning, EscapeFor::kHealthLine));
    }
    perf.push_back(PerfData("last_run_age", age, limits.run_warning, limits.run_critical));
  } else {
    verdict.Raise(PluginState::kWarning);
    parts.push_back("no run recorded");
  }
  std::string line = "TAVRIK_UPDATE " + std::string(StateName(verdict.state())) + " -";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i == 0 ? " " : ", ") + parts[i];
  // With neither a set nor a recorded run this list is empty and the line has no "|" section.
  for (std::size_t i = 0; i < perf.size(); ++i) line += (i == 0 ? " | " : " ") + perf[i];
  return {verdict.state(), line};
}

}  // namespace ops
