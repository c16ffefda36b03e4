/*
 * Tests the text of error reports, both the one for the run loop and the one for an exception that
 * nothing caught. Exceptions made without a throw carry the address zero, which allows whole
 * reports to be compared exactly. Thrown ones have a real address, so those tests mask it or check
 * only that it is not zero. The last test goes through the shell to see what it adds when writing.
 */
#include "app/error_report.h"

#include <gtest/gtest.h>

#include "app/application_shell.h"
#include "app_test_support.h"
#include "common/errors.h"
#include "support/error_checks.h"

namespace {

// 42 bytes: 13 for "Exception at ", 16 digits, 2 for ": ", 10 for "Exception:" and the LF. The
// length cases below are computed from it.
const std::string kZeroHead = "Exception at 0000000000000000: Exception:\n";

TEST(ErrorReport, AddsOneFullStopAndCutsAt255Bytes) {
  struct Case {
    std::string name;
    std::string message;
    std::string report;
  };
  // 255 - 42 leaves room for 213 letters.
  const std::string head_of_255 = kZeroHead + std::string(255 - kZeroHead.size(), 'a');
  // The stop is added first and the cut comes after it. So 213 letters lose their stop, while 212
  // keep it and fill the 255 bytes. A stop is added unless the message's last byte is one, so a
  // final LF still gets one.
  const Case cases[] = {
      {"plain message", "Disk Full", kZeroHead + "Disk Full."},
      {"message ending in a full stop", "Corrupt.", kZeroHead + "Corrupt."},
      {"empty message", "", kZeroHead + "."},
      {"message ending in two full stops", "a..", kZeroHead + "a.."},
      {"message with line feeds", "one\ntwo", kZeroHead + "one\ntwo."},
      {"message ending in a line feed", "one\n", kZeroHead + "one\n."},
      {"report of exactly 255 bytes: the stop is cut off", std::string(255 - kZeroHead.size(), 'a'),
       head_of_255},
      {"report of 254 bytes: the stop makes 255", std::string(254 - kZeroHead.size(), 'a'),
       std::string(head_of_255, 0, 254) + "."},
      {"long message", std::string(1000, 'a'), head_of_255},
      {"long message with a full stop", std::string(1000, 'a') + ".", head_of_255},
      {"bytes beyond ASCII", std::string("\xff\x00\x80", 3),
       kZeroHead + std::string("\xff\x00\x80.", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app::FormatErrorReport(common::Exception::NotRaised(c.message)), c.report);
  }
}

TEST(ErrorReport, NamesTheClassAndTheRaisingAddressInSixteenHexDigits) {
  struct Case {
    std::string class_name;
    std::string report_tail;
  };
  // Catches by reference to the base class, so the derived name in the report must come from the
  // object itself.
  const auto report_of = [](auto raise) -> std::string {
    try {
      raise();
    } catch (const common::Exception& e) {
      return app::FormatErrorReport(e);
    }
    // Reached only if nothing was thrown; this text then fails the comparison of the first line.
    return "not raised";
  };
  const std::pair<std::string, std::string> reports[] = {
      {"Exception", report_of([] { throw common::Exception("x"); })},
      {"EInOutError", report_of([] { throw common::EInOutError("File not open"); })},
      {"EOutOfMemory", report_of([] { throw common::EOutOfMemory(); })},
      {"EFOpenError", report_of([] { throw common::EFOpenError("Unable to open file \"a\""); })},
      {"EZipError", report_of([] { throw common::EZipError("Corrupt ZIP file a."); })},
      {"Edecompressionerror", report_of([] { throw common::Edecompressionerror("data error"); })},
  };
  for (const auto& [class_name, report] : reports) {
    SCOPED_TRACE(class_name);
    const std::string masked = testing_support::MaskAddresses(report);
    EXPECT_EQ(masked.substr(0, masked.find('\n')), "Exception at ADDRESS: " + class_name + ":");
    // The digits start at 13, after "Exception at ". A zero address would mean that the throw did
    // not record where it happened.
    EXPECT_NE(report.substr(13, 16), "0000000000000000");
  }
  // Entry 2 is EOutOfMemory, which takes no message and must supply its own.
  EXPECT_EQ(reports[2].second.substr(reports[2].second.find('\n')), "\nOut of memory.");
}

TEST(ErrorReport, OutsideTheRunLoopGoesAddressClassMessageFramesAndAnEmptyLine) {
  const std::string report =
      app::FormatUnhandledErrorReport(common::Exception::NotRaised("it broke"));
  // This form marks addresses with "$", adds no full stop, and ends with an empty line after the
  // frames. The single frame here repeats the zero address.
  EXPECT_EQ(report,
            "An unhandled exception occurred at $0000000000000000:\n"
            "Exception: it broke\n"
            "  $0000000000000000\n"
            "\n");
}

TEST(ErrorReport, ShellWritesTheReportAndOneLineFeed) {
  app_test::CapturedOutput out;
  app::TCustomApplication shell({}, "", out.console());
  shell.ReportError(common::Exception::NotRaised("bad"));
  // The final LF comes from the shell, since the formatted reports above end without one.
  EXPECT_EQ(out.text(), kZeroHead + "bad.\n");
}

}  // namespace
