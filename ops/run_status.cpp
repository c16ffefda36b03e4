/*
 * Writes a run's record as key=value text, reads it back, and works out the two fields that build
 * on the record before it. The writer and the reader share the outcome names and the count keys,
 * so a changed name changes both sides at once. LastSuccess and CountRun take the new run's time
 * and outcome from `status`, which must be set first.
 */
#include "ops/run_status.h"

#include <limits>
#include <set>

#include "ops/ages.h"
#include "ops/text_escape.h"

namespace ops {

namespace {

void AddLine(std::string& out, std::string_view key, std::string_view value) {
  // The key goes out unescaped, so it must hold no "=" or LF; the value may hold "=", since the
  // reader splits at the first one.
  out.append(key);
  out += '=';
  out += EscapeText(value, EscapeFor::kStatusFile);
  out += '\n';
}

// The enumerators' values 0 to 2 are the slots of RunCounts; a further outcome needs a longer
// array.
std::size_t Index(Outcome outcome) { return static_cast<std::size_t>(outcome); }

std::string CountKey(Outcome outcome) { return "runs-" + std::string(OutcomeName(outcome)); }

// Decimal digits only, within 64 bits.
std::optional<std::uint64_t> ParseCount(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so nothing wraps: after 1844674407370955161 a digit 5 still fits
    // (the 64-bit maximum), while 6 lowers the limit to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string_view ShownVersion(std::string_view version) {
  return version.substr(0, kMaxVersionBytes);
}

std::string FormatRunStatus(const RunStatus& status) {
  std::string out;
  AddLine(out, "time", FormatUtcTime(status.time));
  AddLine(out, "outcome", OutcomeName(status.outcome));
  if (status.last_success) AddLine(out, "last-success", FormatUtcTime(*status.last_success));
  // Written even when empty, so that an empty version reads back as different from none.
  if (status.version) AddLine(out, "version", *status.version);
  for (const Outcome o : kOutcomes) {
    if (status.runs[Index(o)] != 0)
      AddLine(out, CountKey(o), std::to_string(status.runs[Index(o)]));
  }
  if (!status.warning.empty()) AddLine(out, "warning", status.warning);
  if (!status.detail.empty()) AddLine(out, "detail", status.detail);
  if (!status.report.empty()) AddLine(out, "report", status.report);
  return out;
}

std::optional<std::int64_t> LastSuccess(const RunStatus& status,
                                        const std::optional<RunStatus>& previous) {
  if (status.outcome != Outcome::kFailed) return status.time;
  if (!previous) return std::nullopt;
  // A record written before last-success was: its own run may have been one.
  if (!previous->last_success && previous->outcome != Outcome::kFailed) return previous->time;
  return previous->last_success;
}

RunCounts CountRun(const RunStatus& status, const std::optional<RunStatus>& previous) {
  RunCounts runs = previous ? previous->runs : RunCounts{};
  std::uint64_t& count = runs[Index(status.outcome)];
  // Stays at the maximum instead of wrapping to 0.
  if (count != std::numeric_limits<std::uint64_t>::max()) ++count;
  return runs;
}

ParsedRunStatus ParseRunStatus(std::string_view text) {
  RunStatus status;
  // The first of repeated keys counts, like the rest of the program's files,
  // also when its value is empty.
  std::set<std::string_view> seen;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without its LF is still read.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {std::nullopt, "a line without \"=\""};
    const std::string_view key = line.substr(0, eq);
    const std::optional<std::string> value = UnescapeText(line.substr(eq + 1));
    if (!value) {
      return {std::nullopt, "a bad escape in \"" + EscapeText(key, EscapeFor::kStatusFile) + "\""};
    }
    // Comes after the unescaping, so a bad escape fails the record even under a repeated or
    // unknown key; a repeated key's value is otherwise not checked.
    if (!seen.insert(key).second) continue;
    if (key == "time") {
      const auto time = ParseUtcTime(*value);
      if (!time) return {std::nullopt, "a bad time"};
      status.time = *time;
    } else if (key == "outcome") {
      const auto outcome = OutcomeFromName(*value);
      if (!outcome) return {std::nullopt, "an unknown outcome"};
      status.outcome = *outcome;
    } else if (key == "last-success") {
      status.last_success = ParseUtcTime(*value);
      if (!status.last_success) return {std::nullopt, "a bad last-success time"};
    } else if (key == "version") {
      status.version = *value;
    } else if (key.starts_with("runs-")) {
      // A "runs-" key that names no known outcome matches nothing here and is ignored, its value
      // unchecked.
      for (const Outcome o : kOutcomes) {
        if (key != CountKey(o)) continue;
        const std::optional<std::uint64_t> count = ParseCount(*value);
        if (!count) return {std::nullopt, "a bad run count"};
        status.runs[Index(o)] = *count;
      }
    } else if (key == "warning") {
      status.warning = *value;
    } else if (key == "detail") {
      status.detail = *value;
    } else if (key == "report") {
      status.report = *value;
    }
  }
  // Asks `seen`, not the fields: time 0 and kFailed are defaults but also valid values. Empty text
  // ends here, so an empty file counts as no record.
  if (seen.count("time") == 0) return {std::nullopt, "no time"};
  if (seen.count("outcome") == 0) return {std::nullopt, "no outcome"};
  return {status, ""};
}

}  // namespace ops
