#include "ops/metrics.h"

#include <sys/stat.h>

#include <algorithm>

#include "ops/text_escape.h"

namespace ops {

namespace {

// The HELP and TYPE lines of a metric: a gauge, the state after the last
// run, unless it is a count across runs.
void Family(std::string& out, std::string_view name, std::string_view help,
            std::string_view type = "gauge") {
  out += "# HELP ";
  out.append(name);
  out += ' ';
  out.append(help);
  out += "\n# TYPE ";
  out.append(name);
  out += ' ';
  out.append(type);
  out += '\n';
}

// The labels come complete with braces and already escaped, or empty for none.
void Sample(std::string& out, std::string_view name, std::string_view labels,
            const std::string& value) {
  out.append(name);
  out.append(labels);
  out += ' ';
  out += value;
  out += '\n';
}

void Gauge(std::string& out, std::string_view name, std::string_view help, std::int64_t value) {
  Family(out, name, help);
  Sample(out, name, "", std::to_string(value));
}

// Seconds with the milliseconds as decimals: exact, and no locale decides
// the decimal separator.
std::string Seconds(std::chrono::milliseconds duration) {
  // The clamp also keeps the remainder below from being negative, so the fraction has at most
  // three digits.
  const std::int64_t ms = std::max<std::int64_t>(0, duration.count());
  std::string fraction = std::to_string(ms % 1000);
  // Without the zeros 5042 ms would read as 5.42; padding "42" to "042" gives 5.042.
  fraction.insert(0, 3 - fraction.size(), '0');
  return std::to_string(ms / 1000) + "." + fraction;
}

std::string OutcomeLabel(Outcome outcome) {
  return "{outcome=\"" + std::string(OutcomeName(outcome)) + "\"}";
}

}  // namespace

std::string LabelValue(std::string_view bytes) {
  // Bytes above 0x7F too: a label must be UTF-8, and one invalid sequence
  // makes the collector drop the whole file.
  const std::string visible = EscapeText(bytes, EscapeFor::kMetricsLabel);
  std::string out;
  out.reserve(visible.size());
  // This second pass adds the escapes the format itself needs. It must run after EscapeText, so
  // that any backslash in that result is doubled and the collector reads back the same visible
  // text.
  for (const char c : visible) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatMetrics(const RunMetrics& metrics) {
  const RunStatus& run = metrics.run;
  std::string out;
  Gauge(out, "tavrik_update_last_run_timestamp_seconds", "When the last update run ended.",
        run.time);
  Family(out, "tavrik_update_last_run_duration_seconds", "How long the last update run took.");
  Sample(out, "tavrik_update_last_run_duration_seconds", "", Seconds(metrics.duration));
  Family(out, "tavrik_update_last_run_outcome",
         "How the last update run ended: 1 for its outcome, 0 for the others.");
  for (const Outcome o : kOutcomes) {
    Sample(out, "tavrik_update_last_run_outcome", OutcomeLabel(o), o == run.outcome ? "1" : "0");
  }
  Family(out, "tavrik_update_runs_total",
         "Update runs by outcome, counted since the status file was begun.", "counter");
  for (const Outcome o : kOutcomes) {
    Sample(out, "tavrik_update_runs_total", OutcomeLabel(o),
           std::to_string(run.runs[static_cast<std::size_t>(o)]));
  }
  Gauge(out, "tavrik_update_last_success_timestamp_seconds",
        "When the last update run that installed a set or found nothing new ended; 0 if none "
        "is known.",
        run.last_success.value_or(0));
  Gauge(out, "tavrik_update_signatures_installed_timestamp_seconds",
        "When the installed signature set was installed; 0 without one.",
        run.version ? metrics.installed : 0);
  if (run.version) {
    Gauge(out, "tavrik_update_signatures_age_seconds",
          "Age of the installed signature set when the last update run ended.",
          std::max<std::int64_t>(0, run.time - metrics.installed));
    Family(out, "tavrik_update_signatures_info", "The version of the installed signature set.");
    Sample(out, "tavrik_update_signatures_info",
           "{version=\"" + LabelValue(ShownVersion(*run.version)) + "\"}", "1");
    if (metrics.set_bytes) {
      Family(out, "tavrik_update_signatures_size_bytes",
             "Bytes of the files in the data directory beside the program's own.");
      Sample(out, "tavrik_update_signatures_size_bytes", "", std::to_string(*metrics.set_bytes));
    }
  }
  Family(out, "tavrik_update_build_info", "The version of the package that wrote this file.");
  Sample(out, "tavrik_update_build_info", "{version=\"" + LabelValue(metrics.build_version) + "\"}",
         "1");
  return out;
}

std::string MetricsDirectory(const std::optional<std::string>& chosen, std::string_view fallback) {
  // A chosen directory is returned untested, even if it does not exist; only the fallback is
  // probed.
  if (chosen) return *chosen;
  std::string dir(fallback);
  struct stat st {};
  // An empty result means there is no directory to use. stat follows symbolic links, so a link to
  // a directory is accepted.
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "";
  return dir;
}

}  // namespace ops
