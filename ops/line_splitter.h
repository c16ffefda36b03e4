// Cuts a byte stream into lines for relaying it: each line reaches the sink
// as one or more pieces of at most kMaxPiece bytes, so a line of any length
// passes with bounded memory, and any byte (NUL included) passes unchanged.
#ifndef OPS_LINE_SPLITTER_H_
#define OPS_LINE_SPLITTER_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace ops {

struct LinePiece {
  std::string_view bytes;   // without the LF
  bool first = false;       // the line starts here
  bool last = false;        // the line ends here
  bool terminated = false;  // ... with an LF (false for a last line without one)
};

class LineSplitter {
 public:
  static constexpr std::size_t kMaxPiece = 4096;
  using Sink = std::function<void(const LinePiece&)>;

  void Feed(std::string_view chunk, const Sink& sink);
  // The end of the stream: the unterminated rest of a line, if any.
  void Finish(const Sink& sink);

 private:
  std::string pending_;
  bool at_line_start_ = true;
};

}  // namespace ops

#endif  // OPS_LINE_SPLITTER_H_
