// The HTTP response reader on an arbitrary byte stream. The first input byte
// chooses how the stream ends (close, time-out, error) and the size of the
// pieces it arrives in; the outcome may depend on the ending but never on
// how the bytes were cut into pieces, and a limit on the body changes only
// whether a longer body completes. The head alone (a proxy's reply) is read
// the same whatever the pieces, and never counts more bytes after it than
// arrived.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fetch/http_response.h"
#include "support/scripted_source.h"

namespace {

using Status = fetch::ReadResult::Status;

struct Outcome {
  bool completed;
  int status_code;
  std::string body;
};

constexpr std::size_t kSmallLimit = 64;

Outcome Read(const std::string& bytes, std::size_t piece, Status ending,
             std::size_t max_body = fetch::kMaxBodySize) {
  testing_support::ScriptedSource source(bytes, piece, ending);
  const fetch::HttpResponse response = fetch::ReadHttpResponse(source, max_body);
  return {response.completed, response.status_code,
          response.completed ? std::string(response.body.data(), response.body.size()) : ""};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const Status endings[] = {Status::kEnd, Status::kTimeout, Status::kError, Status::kEnd};
  const Status ending = endings[data[0] & 3];
  const std::size_t piece = 1 + ((data[0] >> 2) & 63);
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Outcome whole = Read(bytes, bytes.size() + 1, ending);
  const Outcome pieces = Read(bytes, piece, ending);
  if (whole.completed != pieces.completed || whole.body != pieces.body ||
      (whole.completed && whole.status_code != pieces.status_code)) {
    std::abort();
  }
  // Nothing is made up: the body is never longer than what arrived, but for
  // the CR LF that replaces the end of a first line that is not a status line.
  if (whole.body.size() > bytes.size() + 2) std::abort();
  const Outcome limited = Read(bytes, piece, ending, kSmallLimit);
  if (limited.completed != (whole.completed && whole.body.size() <= kSmallLimit)) std::abort();
  if (limited.completed && limited.body != whole.body) std::abort();

  testing_support::ScriptedSource whole_source(bytes, bytes.size() + 1, ending);
  testing_support::ScriptedSource piece_source(bytes, piece, ending);
  const fetch::ResponseHead whole_head = fetch::ReadResponseHead(whole_source);
  const fetch::ResponseHead piece_head = fetch::ReadResponseHead(piece_source);
  if (whole_head.completed != piece_head.completed ||
      (whole_head.completed && whole_head.status_code != piece_head.status_code) ||
      whole_head.bytes_after > bytes.size() || piece_head.bytes_after > piece) {
    std::abort();
  }
  return 0;
}
