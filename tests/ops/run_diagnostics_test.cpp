/*
 * Checks how the tab-separated diagnostic lines of the update program become one readable reason.
 * DiagnosticReason turns the fields of a single line into words or gives nothing, and
 * DiagnosticsReader assembles lines from pieces of a stream and keeps the first reason found.
 * Finish is called once the stream has ended, before the reason is read.
 */
#include "ops/run_diagnostics.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/diagnostics.h"

namespace {

TEST(DiagnosticReason, PutsEachLineInWords) {
  struct Case {
    std::vector<std::string> fields;
    std::optional<std::string> reason;
  };
  // A fetch line needs five fields: kind, item, address, step and detail. An empty detail drops
  // the last colon, and a sixth field is ignored. An error line gives its fourth field as the
  // reason, so an empty or missing one gives none.
  const Case cases[] = {
      {{"fetch", "index", "https://h/avvdat.ini", "connect", "Connection refused"},
       "the index could not be fetched from https://h/avvdat.ini: connect: Connection refused"},
      {{"fetch", "archive", "https://h/a.zip", "TLS handshake", ""},
       "the archive could not be fetched from https://h/a.zip: TLS handshake"},
      {{"fetch", "index", "u", "p", "r", "a later field"},
       "the index could not be fetched from u: p: r"},
      {{"error", "EWriteError", "Stream write error",
        "cannot write a.zip: No space left on device"},
       "cannot write a.zip: No space left on device"},
      // No cause, no reason: the wrapper never makes one up.
      {{"error", "EZipError", "Corrupt ZIP file a.zip.", ""}, std::nullopt},
      {{"fetch", "index", "u", "p"}, std::nullopt},
      {{"error", "EZipError", "m"}, std::nullopt},
      {{"later-kind", "x", "y", "z", "w"}, std::nullopt},
      {{""}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields[0]);
    EXPECT_EQ(ops::DiagnosticReason(c.fields), c.reason);
  }
}

TEST(DiagnosticsReader, KeepsTheFirstReasonOfLinesInAnyPieces) {
  // Three lines without a usable reason come first: an empty cause, a malformed escape and a line
  // over the length limit. The reader must pass over them, take the index line, and not let the
  // archive line replace it.
  const std::string lines =
      common::FormatDiagnosticLine({"error", "Exception", "Invalid option", ""}) + "bad\\x\n" +
      std::string(ops::DiagnosticsReader::kMaxLine + 10, 'x') + "\n" +
      common::FormatDiagnosticLine({"fetch", "index", "https://h/a\tb", "connect", "refused"}) +
      common::FormatDiagnosticLine({"fetch", "archive", "https://h/z", "connect", "refused"});
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, lines.size()}) {
    SCOPED_TRACE(piece);
    ops::DiagnosticsReader reader;
    for (std::size_t at = 0; at < lines.size(); at += piece) {
      // substr shortens the last piece when fewer than piece bytes are left.
      reader.Feed(std::string_view(lines).substr(at, piece));
    }
    reader.Finish();
    // The tab in the address comes back as a tab. It must have been escaped in the line, since a
    // raw tab separates fields.
    EXPECT_EQ(reader.first_reason(),
              "the index could not be fetched from https://h/a\tb: connect: refused");
  }
}

TEST(DiagnosticsReader, ALineCutOffAndNoLineGiveNoReason) {
  ops::DiagnosticsReader cut;
  // With a line feed this would give the reason "cannot write x"; without one the text may be
  // incomplete, so it is dropped.
  cut.Feed("error\tEWriteError\tStream write error\tcannot write x");
  cut.Finish();
  EXPECT_EQ(cut.first_reason(), "");
  ops::DiagnosticsReader none;
  none.Finish();
  EXPECT_EQ(none.first_reason(), "");
}

}  // namespace
