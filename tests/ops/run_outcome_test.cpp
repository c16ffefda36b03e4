/*
 * Checks how a finished update run is judged from three sources: how the process ended, what it
 * printed, and the first reason from its diagnostics. An OutputScanner takes the output line by
 * line and remembers the progress lines and the error report; Decide then combines it with the
 * ProcessEnd and the reason into an outcome and a detail. The remaining tests cover the scanner's
 * report text and the outcome names.
 */
#include "ops/run_outcome.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

namespace {

using ops::Outcome;

constexpr const char* kBanner = "tavrik-update banner";

// Scans `lines` as complete lines of the program's standard output.
ops::OutputScanner Scan(const std::vector<std::string>& lines) {
  ops::OutputScanner scanner;
  for (const std::string& line : lines) scanner.Line(line, true);
  return scanner;
}

// Sets the exit status alone; the signal and the start error keep their defaults, which Decide
// must read as a normal exit.
ops::ProcessEnd Exited(int status) {
  ops::ProcessEnd end;
  end.exit_status = status;
  return end;
}

TEST(RunOutcome, DecidesFromTheStatusAndThePrintedLines) {
  const std::vector<std::string> installed = {
      kBanner, "Update checked!", "An update is available, downloading, please be patient",
      "Update downloaded", "Unpacking ok"};
  // A report begins with a head line that carries an address and an exception class; the message
  // follows on the next line.
  const std::vector<std::string> report = {
      kBanner, "Update checked!",
      "Exception at 000055D0C3A2B1F0: EZipError:", "Corrupt ZIP file avvdat-1001.zip."};
  // These two ends have no exit status of their own: one process died from a signal, the other
  // never ran.
  ops::ProcessEnd killed;
  killed.signal = SIGKILL;
  ops::ProcessEnd not_started;
  not_started.start_error = "cannot start /usr/bin/tavrik-update: No such file or directory";
  struct Case {
    const char* name;
    ops::ProcessEnd end;
    std::vector<std::string> lines;
    Outcome outcome;
    std::string detail;
    std::string reason = {};  // the first the diagnostics gave
  };
  const std::string refused =
      "the index could not be fetched from https://host/avvdat.ini: connect: Connection refused";
  // The exit status alone does not decide. Status 0 is an installation only with "Unpacking ok"
  // and no error report, and a report wins even when it comes after that line. Status 1 means
  // nothing new only when "Update checked!" was printed, because without it the index was never
  // fetched.
  const Case cases[] = {
      {"installed", Exited(0), installed, Outcome::kInstalled, ""},
      {"nothing new", Exited(1), {kBanner, "Update checked!"}, Outcome::kNothingNew, ""},
      {"error report, status 0", Exited(0), report, Outcome::kFailed, "error report"},
      {"installed, then an option refused",
       Exited(0),
       {kBanner, "Update checked!", "Unpacking ok",
        "Exception at 0000000000000000: Exception:", "Invalid option at position 1: \"x\"."},
       Outcome::kFailed,
       "error report"},
      {"error outside the run",
       Exited(217),
       {kBanner},
       Outcome::kFailed,
       "exit status 217: error outside the update run"},
      {"killed", killed, {kBanner}, Outcome::kFailed, "killed by signal 9 (Killed)"},
      {"never started",
       not_started,
       {},
       Outcome::kFailed,
       "cannot start /usr/bin/tavrik-update: No such file or directory"},
      {"status 1 without the index",
       Exited(1),
       {kBanner},
       Outcome::kFailed,
       "the index was not fetched"},
      {"status 0 with nothing to show",
       Exited(0),
       {kBanner, "Update checked!"},
       Outcome::kFailed,
       "exit status 0 without an installation or an error report"},
      {"another status", Exited(2), {}, Outcome::kFailed, "exit status 2"},
      // The diagnostics' reason stands for what the output tells of, and only
      // there: the process's own end keeps its words, a success stays one.
      {"error report with a reason", Exited(0), report, Outcome::kFailed, refused, refused},
      {"status 1 without the index, with a reason",
       Exited(1),
       {kBanner},
       Outcome::kFailed,
       refused,
       refused},
      {"status 0 with nothing to show, with a reason",
       Exited(0),
       {kBanner, "Update checked!"},
       Outcome::kFailed,
       refused,
       refused},
      {"killed, with a reason",
       killed,
       {kBanner},
       Outcome::kFailed,
       "killed by signal 9 (Killed)",
       refused},
      {"error outside the run, with a reason",
       Exited(217),
       {kBanner},
       Outcome::kFailed,
       "exit status 217: error outside the update run",
       refused},
      {"another status, with a reason", Exited(2), {}, Outcome::kFailed, "exit status 2", refused},
      {"installed, with a reason", Exited(0), installed, Outcome::kInstalled, "", refused},
      // The progress lines count only as whole lines of their own.
      {"a line that only starts like the last one",
       Exited(0),
       {kBanner, "Unpacking ok, almost"},
       Outcome::kFailed,
       "exit status 0 without an installation or an error report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The scanner has seen all the lines before Decide is called, since a report may still come
    // after the last progress line.
    const ops::Verdict verdict = ops::Decide(c.end, Scan(c.lines), c.reason);
    EXPECT_EQ(verdict.outcome, c.outcome);
    EXPECT_EQ(verdict.detail, c.detail);
  }
}

TEST(RunOutcome, EverythingFromTheReportHeadOnBelongsToTheReport) {
  // Line returns whether the line belongs to the report. Once a head has been seen the answer
  // stays true, so a caller can separate the report from ordinary output as it arrives.
  ops::OutputScanner scanner;
  EXPECT_FALSE(scanner.Line(kBanner, true));
  EXPECT_FALSE(scanner.Line("Update checked!", true));
  EXPECT_TRUE(scanner.Line("Exception at 0000555500001111: EFOpenError:", true));
  // A message may hold line feeds; its later lines stay in the report.
  EXPECT_TRUE(scanner.Line("Unable to open file \"a", true));
  EXPECT_TRUE(scanner.Line("b\".", true));
  // The lines are joined with line feeds, and none is added after the last one.
  EXPECT_EQ(scanner.report(),
            "Exception at 0000555500001111: EFOpenError:\nUnable to open file \"a\nb\".");
}

TEST(RunOutcome, KeepsABoundedStartOfTheReport) {
  ops::OutputScanner scanner;
  scanner.Line("Exception at 0000555500001111: EZipError:", true);
  // The false marks a piece whose line goes on, so the y bytes continue the same line. Together
  // with the head more than 10000 bytes are fed, and the report must be filled to exactly its
  // limit, which means that a piece is cut to fit.
  scanner.Line(std::string(5000, 'x'), false);
  scanner.Line(std::string(5000, 'y'), true);
  EXPECT_EQ(scanner.report().size(), ops::OutputScanner::kReportBytes);
  // Reaching the limit shortens the kept text but does not undo the finding that there was a
  // report.
  EXPECT_TRUE(scanner.report_seen());
}

TEST(RunOutcome, OutcomeNamesRoundTrip) {
  // A name that only one of the two functions knows would fail here. The names also serve as the
  // outcome labels in the metrics.
  for (const Outcome o : {Outcome::kInstalled, Outcome::kNothingNew, Outcome::kFailed}) {
    EXPECT_EQ(ops::OutcomeFromName(ops::OutcomeName(o)), o);
  }
  EXPECT_EQ(ops::OutcomeName(Outcome::kNothingNew), "nothing-new");
  // Names match by exact case: failed is known, Failed is not, and an unknown name gives no
  // outcome instead of a default.
  EXPECT_EQ(ops::OutcomeFromName("Failed"), std::nullopt);
}

}  // namespace
