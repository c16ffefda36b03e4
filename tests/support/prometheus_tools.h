// The real Prometheus tools for tests: node_exporter with only its textfile
// collector, reading one directory, on a free loopback port; a reader for
// the samples it serves; and promtool's check of an exposition file.
#ifndef SUPPORT_PROMETHEUS_TOOLS_H_
#define SUPPORT_PROMETHEUS_TOOLS_H_

#include <optional>
#include <string>
#include <string_view>

#include "support/process.h"

namespace testing_support {

class NodeExporter {
 public:
  // Starts it and waits until it answers. Throws std::runtime_error (with
  // what it printed) when it does not within a minute.
  explicit NodeExporter(const std::string& textfile_dir);
  // Stops it.
  ~NodeExporter() = default;
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  // The body of GET /metrics. Throws std::runtime_error on any failure.
  std::string Scrape() const;

 private:
  int port_;
  RunningProcess process_;
};

// The value of the sample `series` ("name" or "name{label=\"value\",...}"
// as the exposition writes it) in `text`; nullopt when there is none.
std::optional<double> SampleValue(std::string_view text, std::string_view series);

// What `promtool check metrics` says of the file at `path`: "" when it
// accepts it without a finding, else its exit status and findings.
std::string PromtoolFindings(const std::string& path);

}  // namespace testing_support

#endif  // SUPPORT_PROMETHEUS_TOOLS_H_
