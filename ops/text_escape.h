// Text from the program or the update server made safe to show: on a line of
// the journal, of the status file or of the health check's output, no byte
// may end the line, start another, move the cursor or reorder what follows.
// One function decides which bytes those are for every use. Pure code.
#ifndef OPS_TEXT_ESCAPE_H_
#define OPS_TEXT_ESCAPE_H_

#include <optional>
#include <string>
#include <string_view>

namespace ops {

// Where the text goes; the uses differ only in the bytes noted here.
enum class EscapeFor {
  kJournal,     // a relayed line
  kStatusFile,  // a value: backslash written as \\ and LF as \n
  kHealthLine,  // the monitoring line: "|", which starts its performance data, too
  // A metrics label value: every byte above 0x7F too, valid UTF-8 or not, so
  // the value is printable ASCII.
  kMetricsLabel,
};

// `bytes` with these written as \xHH (upper-case hex), byte by byte:
// - the C0 controls 0x00-0x1F, DEL and the backslash (which keeps the result
//   readable back);
// - every byte that is not part of valid UTF-8: among them the 8-bit C1
//   controls 0x80-0x9F, overlong forms, surrogates and bytes past U+10FFFF;
// - the code points that act on a display: the C1 controls U+0080-U+009F
//   (NEL, CSI), the separators U+2028 and U+2029 and the direction controls
//   U+202A-U+202E and U+2066-U+2069.
// Every other byte, valid UTF-8 of any other code point included, passes.
std::string EscapeText(std::string_view bytes, EscapeFor use);

// The bytes of a status file value: \xHH, \\ and \n undone; nullopt for any
// other backslash.
std::optional<std::string> UnescapeText(std::string_view text);

}  // namespace ops

#endif  // OPS_TEXT_ESCAPE_H_
