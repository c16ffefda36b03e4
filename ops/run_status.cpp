#include "ops/run_status.h"

#include "ops/ages.h"
#include "ops/text_escape.h"

namespace ops {

namespace {

void AddLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out += '=';
  out += EscapeText(value, EscapeFor::kStatusFile);
  out += '\n';
}

}  // namespace

std::string FormatRunStatus(const RunStatus& status) {
  std::string out;
  AddLine(out, "time", FormatUtcTime(status.time));
  AddLine(out, "outcome", OutcomeName(status.outcome));
  if (status.version) AddLine(out, "version", *status.version);
  if (!status.detail.empty()) AddLine(out, "detail", status.detail);
  if (!status.report.empty()) AddLine(out, "report", status.report);
  return out;
}

ParsedRunStatus ParseRunStatus(std::string_view text) {
  RunStatus status;
  bool have_time = false;
  bool have_outcome = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty()) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {std::nullopt, "a line without \"=\""};
    const std::string_view key = line.substr(0, eq);
    const std::optional<std::string> value = UnescapeText(line.substr(eq + 1));
    if (!value) {
      return {std::nullopt, "a bad escape in \"" + EscapeText(key, EscapeFor::kStatusFile) + "\""};
    }
    // The first of repeated keys counts, like the rest of the program's files.
    if (key == "time" && !have_time) {
      const auto time = ParseUtcTime(*value);
      if (!time) return {std::nullopt, "a bad time"};
      status.time = *time;
      have_time = true;
    } else if (key == "outcome" && !have_outcome) {
      const auto outcome = OutcomeFromName(*value);
      if (!outcome) return {std::nullopt, "an unknown outcome"};
      status.outcome = *outcome;
      have_outcome = true;
    } else if (key == "version" && !status.version) {
      status.version = *value;
    } else if (key == "detail" && status.detail.empty()) {
      status.detail = *value;
    } else if (key == "report" && status.report.empty()) {
      status.report = *value;
    }
  }
  if (!have_time) return {std::nullopt, "no time"};
  if (!have_outcome) return {std::nullopt, "no outcome"};
  return {status, ""};
}

}  // namespace ops
