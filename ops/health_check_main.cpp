// check_tavrik_update: the health check for monitoring systems (the
// monitoring-plugin conventions: one line, exit 0 OK, 1 WARNING, 2 CRITICAL,
// 3 UNKNOWN). It reads the program's state file for the installed version
// and its age, and the run wrapper's status file for the last run.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <string>

#include "app/installed_state.h"
#include "common/sys_error.h"
#include "ops/ages.h"
#include "ops/defaults.h"
#include "ops/health.h"
#include "ops/run_status.h"
#include "ops/small_files.h"

namespace {

constexpr int kUnknown = static_cast<int>(ops::PluginState::kUnknown);

constexpr char kUsage[] =
    "Usage: check_tavrik_update [-w AGE] [-c AGE] [--run-warning AGE] [--run-critical AGE]\n"
    "                           [-d DIR] [-s FILE]\n"
    "Checks the installed antivirus signature set and the last update run.\n"
    "  -w, --warning AGE     WARNING when the set is this old (default 2d)\n"
    "  -c, --critical AGE    CRITICAL when the set is this old (default 7d)\n"
    "  --run-warning AGE     WARNING when the last run is this old (default: -w)\n"
    "  --run-critical AGE    CRITICAL when the last run is this old (default: -c)\n"
    "  -d, --data-dir DIR    the updater's data directory, with tavrik.conf\n"
    "  -s, --status-file FILE  the run wrapper's status file\n"
    "AGE: a number with s, m, h, d or w (no unit: seconds).\n"
    "Also WARNING when the last run failed or none is recorded; CRITICAL\n"
    "without a signature set; UNKNOWN when a file cannot be read.\n";

// A file that is there but not a usable one.
std::string Problem(const std::string& path, const ops::SmallFile& file) {
  if (file.error != 0) return "cannot read " + path + ": " + common::ErrnoText(file.error);
  return path + " is not a regular file";
}

bool Missing(const ops::SmallFile& file) { return file.error == ENOENT || file.error == ENOTDIR; }

ops::InstalledSet ReadSet(const std::string& data_dir) {
  const std::string path = data_dir + "/tavrik.conf";
  const ops::SmallFile file = ops::ReadSmallFile(path);
  ops::InstalledSet set;
  if (Missing(file)) return set;
  if (file.error != 0 || !file.regular) {
    set.found = ops::Found::kUnreadable;
    set.error = Problem(path, file);
    return set;
  }
  set.found = ops::Found::kPresent;
  set.version = app::ParseInstalledState(file.content).DATVersion;
  set.installed = file.mtime;
  return set;
}

ops::LastRun ReadLastRun(const std::string& path) {
  const ops::SmallFile file = ops::ReadSmallFile(path);
  ops::LastRun run;
  if (Missing(file)) return run;
  if (file.error != 0 || !file.regular) {
    run.found = ops::Found::kUnreadable;
    run.error = Problem(path, file);
    return run;
  }
  ops::ParsedRunStatus parsed = ops::ParseRunStatus(file.content);
  if (!parsed.status) {
    run.found = ops::Found::kUnreadable;
    run.error = "cannot read " + path + ": " + parsed.error;
    return run;
  }
  run.found = ops::Found::kPresent;
  run.status = *parsed.status;
  return run;
}

int Fail(const std::string& why) {
  std::cout << ops::UnknownLine(why) << "\n" << kUsage << std::flush;
  return kUnknown;
}

}  // namespace

int main(int argc, char** argv) {
  enum { kRunWarning = 1000, kRunCritical };
  static const option kLong[] = {
      {"warning", required_argument, nullptr, 'w'},
      {"critical", required_argument, nullptr, 'c'},
      {"run-warning", required_argument, nullptr, kRunWarning},
      {"run-critical", required_argument, nullptr, kRunCritical},
      {"data-dir", required_argument, nullptr, 'd'},
      {"status-file", required_argument, nullptr, 's'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
  };
  ops::Thresholds limits;
  bool run_warning_given = false;
  bool run_critical_given = false;
  std::string data_dir(ops::DefaultDataDir());
  std::string status_file(ops::DefaultStatusFile());
  opterr = 0;
  for (;;) {
    const int c = ::getopt_long(argc, argv, ":w:c:d:s:h", kLong, nullptr);
    if (c == -1) break;
    std::optional<std::int64_t> age;
    if (c == 'w' || c == 'c' || c == kRunWarning || c == kRunCritical) {
      age = ops::ParseAge(optarg);
      if (!age) return Fail(std::string("not an age: \"") + optarg + "\"");
    }
    switch (c) {
      case 'w':
        limits.set_warning = *age;
        break;
      case 'c':
        limits.set_critical = *age;
        break;
      case kRunWarning:
        limits.run_warning = *age;
        run_warning_given = true;
        break;
      case kRunCritical:
        limits.run_critical = *age;
        run_critical_given = true;
        break;
      case 'd':
        data_dir = optarg;
        break;
      case 's':
        status_file = optarg;
        break;
      case 'h':
        std::cout << kUsage << std::flush;
        return kUnknown;
      case ':':
        return Fail(std::string("option needs a value: ") + argv[optind - 1]);
      default:
        return Fail(std::string("unknown option: ") + argv[optind - 1]);
    }
  }
  if (optind < argc) return Fail(std::string("unexpected argument: ") + argv[optind]);
  if (!run_warning_given) limits.run_warning = limits.set_warning;
  if (!run_critical_given) limits.run_critical = limits.set_critical;
  if (limits.set_warning > limits.set_critical || limits.run_warning > limits.run_critical) {
    return Fail("the warning age is above the critical age");
  }

  const ops::HealthReport report =
      ops::EvaluateHealth(ReadSet(data_dir), ReadLastRun(status_file), limits,
                          static_cast<std::int64_t>(std::time(nullptr)));
  std::cout << report.line << "\n" << std::flush;
  return static_cast<int>(report.state);
}
