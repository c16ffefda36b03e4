// Where the operations tools look when no option says otherwise; fixed when
// they are built (TAVRIK_DATA_DIR, TAVRIK_STATUS_DIR,
// TAVRIK_METRICS_DIR). Also the build's own facts they report.
#ifndef OPS_DEFAULTS_H_
#define OPS_DEFAULTS_H_

#include <string_view>

namespace ops {

// The program's data directory, which holds its state file "tavrik.conf".
std::string_view DefaultDataDir();
// The run wrapper's status file.
std::string_view DefaultStatusFile();
// node_exporter's textfile directory, where the wrapper puts its metrics.
std::string_view DefaultMetricsDir();
// The name of the program's executable in its data directory.
std::string_view ProgramFileName();
// The package's version (the project's), which --version prints.
std::string_view PackageVersion();

}  // namespace ops

#endif  // OPS_DEFAULTS_H_
