#include "ops/run_diagnostics.h"

#include "common/diagnostics.h"
#include "common/program_texts.h"

namespace ops {

std::optional<std::string> DiagnosticReason(const std::vector<std::string>& fields) {
  if (fields.empty()) return std::nullopt;
  if (fields[0] == common::kFetchDiagnostic && fields.size() >= 5) {
    std::string reason =
        "the " + fields[1] + " could not be fetched from " + fields[2] + ": " + fields[3];
    if (!fields[4].empty()) reason += ": " + fields[4];
    return reason;
  }
  if (fields[0] == common::kErrorDiagnostic && fields.size() >= 4 && !fields[3].empty()) {
    return fields[3];
  }
  return std::nullopt;
}

void DiagnosticsReader::Feed(std::string_view chunk) {
  split_.Feed(chunk, [this](const LinePiece& piece) { Piece(piece); });
}

void DiagnosticsReader::Finish() {
  split_.Finish([this](const LinePiece& piece) { Piece(piece); });
}

void DiagnosticsReader::Piece(const LinePiece& piece) {
  if (piece.first) {
    line_.clear();
    too_long_ = false;
  }
  if (!too_long_ && line_.size() + piece.bytes.size() <= kMaxLine) {
    line_.append(piece.bytes);
  } else {
    too_long_ = true;
    line_.clear();
  }
  // A line without its end is one the program did not finish writing.
  if (piece.last && piece.terminated && !too_long_) Line(line_);
}

void DiagnosticsReader::Line(std::string_view line) {
  if (!first_reason_.empty()) return;
  const auto fields = common::ParseDiagnosticLine(line);
  if (!fields) return;
  if (auto reason = DiagnosticReason(*fields)) first_reason_ = std::move(*reason);
}

}  // namespace ops
