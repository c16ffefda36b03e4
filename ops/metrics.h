// The metrics file for Prometheus: the last run of the updater in the text
// exposition format, for node_exporter's textfile collector, which serves
// every *.prom file of its directory. Times are seconds since the epoch,
// durations seconds. Label values never carry raw bytes of the state file,
// which the update server chose. Nothing throws.
#ifndef OPS_METRICS_H_
#define OPS_METRICS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ops/run_status.h"

namespace ops {

// The file's name in the collector's directory.
inline constexpr std::string_view kMetricsFile = "tavrik_update.prom";

struct RunMetrics {
  RunStatus run;  // as the status file records it, last_success and the counts included
  std::chrono::milliseconds duration{0};
  std::int64_t installed = 0;  // with run.version: when that set was installed
  // With run.version: the bytes of the set's files (SignatureSetBytes);
  // none when that could not be summed.
  std::optional<std::uint64_t> set_bytes;
  std::string build_version;  // the package's version, for the build-info series
};

// The exposition text, HELP and TYPE lines included. A time that is not
// known (no successful run, no set) is 0, so that an alert on its age fires;
// without a set its age, size and version are left out. The version label
// holds at most kMaxVersionBytes of it.
std::string FormatMetrics(const RunMetrics& metrics);

// `bytes` as the value of a label, without the quotes: printable ASCII as it
// is, every other byte and the backslash written \xHH, then escaped as the
// format requires (\\, \", \n).
std::string LabelValue(std::string_view bytes);

// Where the file goes: `chosen` when given, else `fallback` when it is a
// directory, else nowhere (""): without node_exporter there is no one to
// read it.
std::string MetricsDirectory(const std::optional<std::string>& chosen, std::string_view fallback);

}  // namespace ops

#endif  // OPS_METRICS_H_
