/*
 * Checks the metrics text written after an update run, and the directory chosen for it. Most tests
 * start from the complete RunMetrics of Installed, change a few fields, format them, and look for
 * exact lines in the result. The text also goes through promtool, so it must satisfy the
 * exposition format as well as the expected strings. The label tests compare LabelValue on its own
 * and then inside the full text.
 */
#include "ops/metrics.h"

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/prometheus_tools.h"
#include "support/scratch_dir.h"

namespace {

using namespace std::string_literals;

// A complete successful run that the tests copy and alter. The set was installed 2 seconds before
// the run ended, which gives the age of 2 in the expected text.
ops::RunMetrics Installed() {
  ops::RunMetrics metrics;
  metrics.run.time = 1798222802;
  metrics.run.outcome = ops::Outcome::kInstalled;
  metrics.run.last_success = 1798222802;
  metrics.run.version = "9001";
  // The order is installed, nothing-new, failed, as the three runs_total lines show.
  metrics.run.runs = {4, 250, 3};
  metrics.installed = 1798222800;
  metrics.set_bytes = 230686720;
  // 3042 milliseconds are written as 3.042 seconds, with three decimals.
  metrics.duration = std::chrono::milliseconds(3042);
  metrics.build_version = "0.2.0";
  return metrics;
}

// promtool's findings on `text` as a file.
std::string PromtoolFindings(const std::string& text) {
  testing_support::ScratchDir dir;
  testing_support::WriteFile(dir / "tavrik_update.prom", text);
  return testing_support::PromtoolFindings(dir / "tavrik_update.prom");
}

TEST(Metrics, AnInstallationGivesEveryMetricWithHelpAndType) {
  const std::string text = ops::FormatMetrics(Installed());
  // Comparing the whole text also fixes the order of the metrics and the HELP and TYPE lines
  // before their samples. A metric that is added, renamed or reworded has to be changed here too.
  EXPECT_EQ(text,
            "# HELP tavrik_update_last_run_timestamp_seconds When the last update run ended.\n"
            "# TYPE tavrik_update_last_run_timestamp_seconds gauge\n"
            "tavrik_update_last_run_timestamp_seconds 1798222802\n"
            "# HELP tavrik_update_last_run_duration_seconds How long the last update run took.\n"
            "# TYPE tavrik_update_last_run_duration_seconds gauge\n"
            "tavrik_update_last_run_duration_seconds 3.042\n"
            "# HELP tavrik_update_last_run_outcome How the last update run ended: 1 for its "
            "outcome, 0 for the others.\n"
            "# TYPE tavrik_update_last_run_outcome gauge\n"
            "tavrik_update_last_run_outcome{outcome=\"installed\"} 1\n"
            "tavrik_update_last_run_outcome{outcome=\"nothing-new\"} 0\n"
            "tavrik_update_last_run_outcome{outcome=\"failed\"} 0\n"
            "# HELP tavrik_update_runs_total Update runs by outcome, counted since the status "
            "file was begun.\n"
            "# TYPE tavrik_update_runs_total counter\n"
            "tavrik_update_runs_total{outcome=\"installed\"} 4\n"
            "tavrik_update_runs_total{outcome=\"nothing-new\"} 250\n"
            "tavrik_update_runs_total{outcome=\"failed\"} 3\n"
            "# HELP tavrik_update_last_success_timestamp_seconds When the last update run that "
            "installed a set or found nothing new ended; 0 if none is known.\n"
            "# TYPE tavrik_update_last_success_timestamp_seconds gauge\n"
            "tavrik_update_last_success_timestamp_seconds 1798222802\n"
            "# HELP tavrik_update_signatures_installed_timestamp_seconds When the installed "
            "signature set was installed; 0 without one.\n"
            "# TYPE tavrik_update_signatures_installed_timestamp_seconds gauge\n"
            "tavrik_update_signatures_installed_timestamp_seconds 1798222800\n"
            "# HELP tavrik_update_signatures_age_seconds Age of the installed signature set when "
            "the last update run ended.\n"
            "# TYPE tavrik_update_signatures_age_seconds gauge\n"
            "tavrik_update_signatures_age_seconds 2\n"
            "# HELP tavrik_update_signatures_info The version of the installed signature set.\n"
            "# TYPE tavrik_update_signatures_info gauge\n"
            "tavrik_update_signatures_info{version=\"9001\"} 1\n"
            "# HELP tavrik_update_signatures_size_bytes Bytes of the files in the data directory "
            "beside the program's own.\n"
            "# TYPE tavrik_update_signatures_size_bytes gauge\n"
            "tavrik_update_signatures_size_bytes 230686720\n"
            "# HELP tavrik_update_build_info The version of the package that wrote this file.\n"
            "# TYPE tavrik_update_build_info gauge\n"
            "tavrik_update_build_info{version=\"0.2.0\"} 1\n");
  EXPECT_EQ(PromtoolFindings(text), "");
}

TEST(Metrics, WhatIsNotKnownIsZeroOrLeftOut) {
  struct Case {
    const char* name;
    ops::RunMetrics metrics;
    std::vector<std::string> lines;   // present
    std::vector<std::string> absent;  // no line starts with these
  };
  // The installation time and the size stay set in this copy, yet the timestamp is expected as 0
  // and the size is left out. The missing version alone therefore means that there is no set.
  ops::RunMetrics never = Installed();
  never.run.outcome = ops::Outcome::kFailed;
  never.run.last_success.reset();
  never.run.version.reset();
  never.duration = std::chrono::milliseconds(7);
  // A failed run keeps the time of the earlier success and still describes the installed set.
  ops::RunMetrics failed = Installed();
  failed.run.outcome = ops::Outcome::kFailed;
  failed.run.last_success = 1798000000;
  // Only the size is unknown here, so the size metric disappears while the version line stays.
  ops::RunMetrics unsummed = Installed();
  unsummed.set_bytes.reset();
  // The set is dated 600 seconds after the end of the run and the duration is -5 ms. Both
  // differences would be negative, and both must come out as 0.
  ops::RunMetrics clock_back = Installed();
  clock_back.run.outcome = ops::Outcome::kNothingNew;
  clock_back.installed = clock_back.run.time + 600;
  clock_back.duration = std::chrono::milliseconds(-5);
  for (const Case& c : {
           Case{"never succeeded, no set",
                never,
                {"tavrik_update_last_success_timestamp_seconds 0\n",
                 "tavrik_update_signatures_installed_timestamp_seconds 0\n",
                 "tavrik_update_last_run_outcome{outcome=\"failed\"} 1\n",
                 "tavrik_update_last_run_duration_seconds 0.007\n"},
                {"tavrik_update_signatures_age_seconds", "tavrik_update_signatures_info",
                 "# HELP tavrik_update_signatures_info", "tavrik_update_signatures_size_bytes"}},
           Case{"a set whose size could not be summed",
                unsummed,
                {"tavrik_update_signatures_info{version=\"9001\"} 1\n",
                 "tavrik_update_build_info{version=\"0.2.0\"} 1\n"},
                {"tavrik_update_signatures_size_bytes", "# HELP tavrik_update_signatures_size"}},
           Case{"failed after a success",
                failed,
                {"tavrik_update_last_success_timestamp_seconds 1798000000\n",
                 "tavrik_update_last_run_outcome{outcome=\"installed\"} 0\n",
                 "tavrik_update_last_run_outcome{outcome=\"failed\"} 1\n",
                 "tavrik_update_signatures_info{version=\"9001\"} 1\n"},
                {}},
           Case{"a set from the future, a clock that went back",
                clock_back,
                {"tavrik_update_signatures_age_seconds 0\n",
                 "tavrik_update_last_run_duration_seconds 0.000\n",
                 "tavrik_update_last_run_outcome{outcome=\"nothing-new\"} 1\n"},
                {}},
       }) {
    SCOPED_TRACE(c.name);
    const std::string text = ops::FormatMetrics(c.metrics);
    // The line feed in front ties a match to the start of a line, and the one at the end of each
    // expected line ties it to the full value, so that 0 does not match 0.007.
    for (const std::string& line : c.lines)
      EXPECT_NE(text.find("\n" + line), std::string::npos) << line;
    // Some of these starts are HELP lines: a metric without a value must lose its description too,
    // not just its sample.
    for (const std::string& start : c.absent) {
      EXPECT_EQ(text.find("\n" + start), std::string::npos) << start;
    }
    EXPECT_EQ(PromtoolFindings(text), "");
  }
}

TEST(Metrics, LabelValuesShowOnlyPrintableAsciiAndAreEscapedForTheFormat) {
  struct Case {
    std::string bytes;
    std::string label;
  };
  // Two steps are visible in the labels. Bytes outside printable ASCII, and the backslash itself,
  // first become \xNN; then backslashes and quotes are escaped for the format. A line feed thus
  // turns into \x0A and ends up as \\x0A in the file, while a quote only gains one backslash.
  for (const Case& c : {
           Case{"1001", "1001"},
           Case{"", ""},
           Case{"a\"b", "a\\\"b"},
           Case{"a\\b", "a\\\\x5Cb"},
           Case{"a\nb", "a\\\\x0Ab"},
           Case{"\r\t\x7F"s + '\0', "\\\\x0D\\\\x09\\\\x7F\\\\x00"},
           Case{"caf\xC3\xA9", "caf\\\\xC3\\\\xA9"},
           Case{"\xFF\xFE}", "\\\\xFF\\\\xFE}"},
           Case{"x\"} 1\nevil_metric 1", "x\\\"} 1\\\\x0Aevil_metric 1"},
       }) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(ops::LabelValue(c.bytes), c.label);
    ops::RunMetrics metrics = Installed();
    // An empty version is still a version here: the info line appears with an empty label, unlike
    // after reset(), where it is left out.
    metrics.run.version = c.bytes;
    const std::string text = ops::FormatMetrics(metrics);
    EXPECT_NE(text.find("\ntavrik_update_signatures_info{version=\"" + c.label + "\"} 1\n"),
              std::string::npos);
    // The words evil_metric 1 do remain inside the label, followed by the closing quote. The
    // search therefore includes the line feed, which would follow them only if the value had
    // broken out into a line of its own.
    EXPECT_EQ(text.find("evil_metric 1\n"), std::string::npos);
    EXPECT_EQ(PromtoolFindings(text), "");
  }
}

TEST(Metrics, ALongVersionIsCutBeforeItReachesTheLabel) {
  std::string version;
  // The bytes run through all 256 values, so the kept part holds control bytes that need escaping.
  for (int i = 0; i < 1000; ++i) version += static_cast<char>(i % 256);
  ops::RunMetrics metrics = Installed();
  metrics.run.version = version;
  const std::string text = ops::FormatMetrics(metrics);
  // The limit counts raw bytes and is applied before escaping. Cutting the escaped text instead
  // could split a sequence such as \\x0A and leave a broken label.
  const std::string label =
      "{version=\"" + ops::LabelValue(version.substr(0, ops::kMaxVersionBytes)) + "\"} 1\n";
  EXPECT_NE(text.find(label), std::string::npos);
  EXPECT_EQ(PromtoolFindings(text), "");
}

TEST(Metrics, TheFileGoesToTheChosenDirectoryElseToAnExistingDefault) {
  testing_support::ScratchDir dir;
  // A regular file, used below to show that a default path must be a directory and not merely
  // exist.
  testing_support::WriteFile(dir / "file", "");
  struct Case {
    std::optional<std::string> chosen;
    std::string fallback;
    std::string expected;
  };
  // A chosen directory is returned as given, without a check that it exists. The default counts
  // only if it is an existing directory; otherwise the result is empty, which stands for no
  // directory.
  for (const Case& c : {
           Case{dir / "chosen", dir.path(), dir / "chosen"},  // need not exist yet
           Case{std::nullopt, dir.path(), dir.path()},
           Case{std::nullopt, dir / "missing", ""},
           Case{std::nullopt, dir / "file", ""},
           Case{std::nullopt, "", ""},
       }) {
    SCOPED_TRACE(c.fallback);
    EXPECT_EQ(ops::MetricsDirectory(c.chosen, c.fallback), c.expected);
  }
}

}  // namespace
