// The health check's verdict, following the monitoring-plugin conventions:
// one line "TAVRIK_UPDATE <STATE> - <text> | <performance data>" and the
// states OK, WARNING, CRITICAL and UNKNOWN (exit statuses 0 to 3). Pure code:
// the caller reads the files.
#ifndef OPS_HEALTH_H_
#define OPS_HEALTH_H_

#include <cstdint>
#include <optional>
#include <string>

#include "ops/run_status.h"

namespace ops {

enum class PluginState { kOk = 0, kWarning = 1, kCritical = 2, kUnknown = 3 };

// What was found of one of the two files.
enum class Found { kAbsent, kPresent, kUnreadable };

struct InstalledSet {
  Found found = Found::kAbsent;
  std::string version;         // line 2 of the state file
  std::int64_t installed = 0;  // the state file's modification time
  std::string error;           // kUnreadable: why, naming the file or directory
};

struct LastRun {
  Found found = Found::kAbsent;
  RunStatus status;
  std::string error;  // kUnreadable: why, naming the file
};

// Ages in seconds at which each age turns WARNING and CRITICAL (reached or
// passed).
struct Thresholds {
  std::int64_t set_warning = 2 * 86400;
  std::int64_t set_critical = 7 * 86400;
  std::int64_t run_warning = 2 * 86400;
  std::int64_t run_critical = 7 * 86400;
};

struct HealthReport {
  PluginState state;
  std::string line;  // without LF
};

// UNKNOWN when a file could not be read; CRITICAL without a signature set or
// when an age reached its critical threshold; WARNING when an age reached its
// warning threshold, the state file holds no version, the last run failed,
// recorded a warning or none is recorded; else OK. At most kMaxVersionBytes
// of the version are shown.
HealthReport EvaluateHealth(const InstalledSet& set, const LastRun& run, const Thresholds& limits,
                            std::int64_t now);

// The line for a check that could not run at all (a bad option, say).
std::string UnknownLine(const std::string& why);

}  // namespace ops

#endif  // OPS_HEALTH_H_
