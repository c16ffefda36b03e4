#include "ops/run_status.h"

#include "common/ascii.h"
#include "ops/ages.h"

namespace ops {

namespace {

void AddLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out += '=';
  out += EscapeValue(value);
  out += '\n';
}

}  // namespace

void AppendHexEscape(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0x0F];
}

std::string EscapeValue(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7F) {
      AppendHexEscape(out, u);
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> UnescapeValue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char kind = text[++i];
    if (kind == '\\') {
      out += '\\';
    } else if (kind == 'n') {
      out += '\n';
    } else if (kind == 'x' && i + 2 < text.size()) {
      const int high = common::HexDigitValue(text[i + 1]);
      const int low = common::HexDigitValue(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::string FormatRunStatus(const RunStatus& status) {
  std::string out;
  AddLine(out, "time", FormatUtcTime(status.time));
  AddLine(out, "outcome", OutcomeName(status.outcome));
  if (status.last_success) AddLine(out, "last-success", FormatUtcTime(*status.last_success));
  if (status.version) AddLine(out, "version", *status.version);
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
    const std::optional<std::string> value = UnescapeValue(line.substr(eq + 1));
    if (!value) return {std::nullopt, "a bad escape in \"" + EscapeValue(key) + "\""};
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
    } else if (key == "last-success" && !status.last_success) {
      status.last_success = ParseUtcTime(*value);
      if (!status.last_success) return {std::nullopt, "a bad last-success time"};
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
