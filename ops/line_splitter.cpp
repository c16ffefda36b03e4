/*
 * Gathers bytes in pending_ until an LF or a full piece, passes them to the sink and empties the
 * buffer. An unfinished line is carried from one Feed to the next, with at_line_start_ telling
 * whether a piece of it has gone out. Finish must follow the last Feed, or an unterminated rest is
 * lost.
 */
#include "ops/line_splitter.h"

namespace ops {

void LineSplitter::Feed(std::string_view chunk, const Sink& sink) {
  while (!chunk.empty()) {
    const std::size_t lf = chunk.find('\n');
    const std::size_t room = kMaxPiece - pending_.size();
    // An LF right after a full piece still fits, so 4096 bytes and their LF in one chunk go out as
    // a single piece.
    if (lf != std::string_view::npos && lf <= room) {
      pending_.append(chunk.substr(0, lf));
      chunk.remove_prefix(lf + 1);
      // The piece is a view of pending_, so a sink that keeps the bytes must copy them before it
      // returns.
      sink({pending_, at_line_start_, true, true});
      pending_.clear();
      at_line_start_ = true;
      continue;
    }
    const std::size_t take = std::min(room, chunk.size());
    pending_.append(chunk.substr(0, take));
    chunk.remove_prefix(take);
    if (pending_.size() == kMaxPiece) {
      sink({pending_, at_line_start_, false, false});
      pending_.clear();
      at_line_start_ = false;
    }
  }
}

void LineSplitter::Finish(const Sink& sink) {
  // An empty buffer in the middle of a line means a full piece was just sent; an empty last piece
  // must still close that line.
  if (pending_.empty() && at_line_start_) return;
  sink({pending_, at_line_start_, true, false});
  pending_.clear();
  at_line_start_ = true;
}

}  // namespace ops
