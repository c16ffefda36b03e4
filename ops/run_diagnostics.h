// The run wrapper's side of the program's diagnostics channel
// (common/program_texts.h): reads the lines as they come and keeps the first
// reason they give, in words for the status file and the journal. A line
// that names no reason (an error report without a cause), one of a kind not
// known here, one that is malformed or too long and one without its LF (the
// program ended while writing it) give none. Pure code: the caller reads the
// pipe.
#ifndef OPS_RUN_DIAGNOSTICS_H_
#define OPS_RUN_DIAGNOSTICS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ops/line_splitter.h"

namespace ops {

// The reason one line gives, from its fields: "the index could not be
// fetched from URL: connect: Connection refused", or an error report's cause
// as the program wrote it; nullopt when it gives none.
std::optional<std::string> DiagnosticReason(const std::vector<std::string>& fields);

class DiagnosticsReader {
 public:
  // Longer lines are dropped: the program cuts its fields well below this.
  static constexpr std::size_t kMaxLine = 16 * 1024;

  void Feed(std::string_view chunk);
  void Finish();

  // The first reason, or empty.
  const std::string& first_reason() const { return first_reason_; }

 private:
  void Piece(const LinePiece& piece);
  void Line(std::string_view line);

  LineSplitter split_;
  std::string line_;
  bool too_long_ = false;
  std::string first_reason_;
};

}  // namespace ops

#endif  // OPS_RUN_DIAGNOSTICS_H_
