// check_tavrik_update: the health check for monitoring systems (the
// monitoring-plugin conventions: one line, exit 0 OK, 1 WARNING, 2 CRITICAL,
// 3 UNKNOWN). It reads the program's state file for the installed version
// and its age, and the run wrapper's status file for the last run.

#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>

#include "app/installed_state.h"
#include "app/tavrik_update.h"
#include "common/program_texts.h"
#include "common/sys_error.h"
#include "ops/command_line.h"
#include "ops/defaults.h"
#include "ops/health.h"
#include "ops/run_status.h"
#include "ops/small_files.h"

namespace {

// Also the exit status of --help, --version and every refused command line, so none of them can
// pass for an OK check.
constexpr int kUnknown = static_cast<int>(ops::PluginState::kUnknown);
static_assert(ops::kMaxStateFileBytes == app::kMaxIndexSize,
              "the state file is read up to the size of the index it comes from");

// The defaults named here come from ops::Thresholds and from the fallbacks in main; a change there
// has to be repeated in this text.
constexpr char kUsage[] =
    "Usage: check_tavrik_update [-w AGE] [-c AGE] [--run-warning AGE] [--run-critical AGE]\n"
    "                           [-d DIR] [-s FILE] [-V]\n"
    "Checks the installed antivirus signature set and the last update run.\n"
    "  -w, --warning AGE     WARNING when the set is this old (default 2d)\n"
    "  -c, --critical AGE    CRITICAL when the set is this old (default 7d)\n"
    "  --run-warning AGE     WARNING when the last run is this old (default: -w)\n"
    "  --run-critical AGE    CRITICAL when the last run is this old (default: -c)\n"
    "  -d, --data-dir DIR    the updater's data directory, with tavrik.conf\n"
    "  -s, --status-file FILE  the run wrapper's status file\n"
    "  -V, --version         print the package's version\n"
    "AGE: a number with s, m, h, d or w (no unit: seconds).\n"
    "Also WARNING when the state file holds no version, the last run failed,\n"
    "recorded a warning or none is recorded; CRITICAL without a signature set;\n"
    "UNKNOWN when the data directory is missing or a file cannot be read.\n";

// A file that is there but not a usable one.
std::string Problem(const std::string& path, const ops::SmallFile& file) {
  // Called once Missing() has been ruled out. An error number takes precedence; without one, the
  // remaining reason is the file's type.
  if (file.error != 0) return "cannot read " + path + ": " + common::ErrnoText(file.error);
  return path + " is not a regular file";
}

// ENOTDIR means that a component of the path is not a directory, so the file cannot exist there;
// it counts as absent, like ENOENT.
bool Missing(const ops::SmallFile& file) { return file.error == ENOENT || file.error == ENOTDIR; }

// The outcome decides the verdict later: kAbsent becomes CRITICAL, kUnreadable becomes UNKNOWN,
// and kPresent is judged by age and version.
ops::InstalledSet ReadSet(const std::string& data_dir) {
  ops::InstalledSet set;
  // A directory that is not there is a wrong -d or a removed package, not a
  // host that never installed a set.
  struct stat st {};
  if (::stat(data_dir.c_str(), &st) != 0) {
    // Saved at once, since building the strings below may change errno.
    const int err = errno;
    set.found = ops::Found::kUnreadable;
    set.error = err == ENOENT || err == ENOTDIR
                    ? "no data directory " + data_dir
                    : "cannot read " + data_dir + ": " + common::ErrnoText(err);
    return set;
  }
  // Without this test a plain file given as the directory would make the read below fail with
  // ENOTDIR, which Missing() takes for "no set installed": CRITICAL instead of UNKNOWN.
  if (!S_ISDIR(st.st_mode)) {
    set.found = ops::Found::kUnreadable;
    set.error = data_dir + " is not a directory";
    return set;
  }
  const std::string path = data_dir + "/" + std::string(common::kStateFileName);
  const ops::SmallFile file = ops::ReadSmallFile(path, ops::kMaxStateFileBytes);
  // The directory is known to exist by now, so a missing state file means that no set is
  // installed; `found` keeps its initial kAbsent.
  if (Missing(file)) return set;
  if (file.error != 0 || !file.regular) {
    set.found = ops::Found::kUnreadable;
    set.error = Problem(path, file);
    return set;
  }
  set.found = ops::Found::kPresent;
  // May be empty; the set still counts as present, and EvaluateHealth turns the empty version into
  // a WARNING.
  set.version = app::ParseInstalledState(file.content).DATVersion;
  set.installed = file.mtime;
  return set;
}

ops::LastRun ReadLastRun(const std::string& path) {
  const ops::SmallFile file = ops::ReadSmallFile(path);
  ops::LastRun run;
  // Unlike in ReadSet, the directory is not checked separately: a missing one also reads as "no
  // run recorded", a WARNING.
  if (Missing(file)) return run;
  if (file.error != 0 || !file.regular) {
    run.found = ops::Found::kUnreadable;
    run.error = Problem(path, file);
    return run;
  }
  ops::ParsedRunStatus parsed = ops::ParseRunStatus(file.content);
  // A file that can be read but not parsed is reported as unreadable, so it leads to UNKNOWN and
  // not to the milder "no run recorded".
  if (!parsed.status) {
    run.found = ops::Found::kUnreadable;
    run.error = "cannot read " + path + ": " + parsed.error;
    return run;
  }
  run.found = ops::Found::kPresent;
  run.status = *parsed.status;
  return run;
}

// The status line goes first because monitoring systems take a plugin's first output line as its
// result; the usage follows on standard output too. The return value is meant as main's exit
// status.
int Fail(const std::string& why) {
  std::cout << ops::UnknownLine(why) << "\n" << kUsage << std::flush;
  return kUnknown;
}

}  // namespace

int main(int argc, char** argv) {
  ops::Thresholds limits;
  // Optional, so that an age that was not given can be told from one that was. The fallback to -w
  // and -c must wait until all options are read, as they may come in any order.
  std::optional<std::int64_t> run_warning;
  std::optional<std::int64_t> run_critical;
  std::string data_dir(ops::DefaultDataDir());
  std::string status_file(ops::DefaultStatusFile());
  bool help = false;
  bool version = false;
  // The option rules hold references to the locals above, which therefore have to be declared
  // before this call and outlive it.
  const ops::CommandLine line =
      ops::ReadCommandLine(argc, argv,
                           {{"warning", 'w', true, ops::AgeInto(limits.set_warning)},
                            {"critical", 'c', true, ops::AgeInto(limits.set_critical)},
                            {"run-warning", 0, true, ops::AgeInto(run_warning)},
                            {"run-critical", 0, true, ops::AgeInto(run_critical)},
                            {"data-dir", 'd', true, ops::PathInto(data_dir)},
                            {"status-file", 's', true, ops::PathInto(status_file)},
                            {"help", 'h', false, ops::FlagInto(help)},
                            {"version", 'V', false, ops::FlagInto(version)}});
  // Tested before --help: reading stops at the first refusal, so a bad option wins even if --help
  // stood before it.
  if (!line.error.empty()) return Fail(line.error);
  if (help) {
    std::cout << kUsage << std::flush;
    return kUnknown;
  }
  // As --help, UNKNOWN: the plugin conventions' status for anything but a check.
  if (version) {
    std::cout << "check_tavrik_update " << ops::PackageVersion() << "\n" << std::flush;
    return kUnknown;
  }
  // Reading stops at the first operand, and this check takes none; with nothing left over,
  // `operands` equals argc.
  if (line.operands < argc) return Fail(std::string("unexpected argument: ") + argv[line.operands]);
  limits.run_warning = run_warning.value_or(limits.set_warning);
  limits.run_critical = run_critical.value_or(limits.set_critical);
  // Checked after the fallbacks, on the ages really used: "-w 10d" alone is refused, as 864000 is
  // above the default 604800. Equal ages are accepted; the age then goes straight from OK to
  // CRITICAL.
  if (limits.set_warning > limits.set_critical || limits.run_warning > limits.run_critical) {
    return Fail("the warning age is above the critical age");
  }

  const ops::HealthReport report =
      ops::EvaluateHealth(ReadSet(data_dir), ReadLastRun(status_file), limits,
                          static_cast<std::int64_t>(std::time(nullptr)));
  std::cout << report.line << "\n" << std::flush;
  // The enumerators are numbered as the plugin exit statuses 0 to 3, so the cast is the whole
  // translation.
  return static_cast<int>(report.state);
}
