// Reads one HTTP/1.x response from a ByteInput: status line (interim 100
// skipped, or none at all), header block, and the body framed by length,
// chunked coding or the end of the connection. No sockets, no exceptions
// apart from std::bad_alloc. Limits: one header (or chunk-size) line
// kMaxHeaderLine bytes, everything before the body kMaxHeaderBlock bytes;
// beyond either the response is not completed. The body is limited by the
// caller (kMaxBodySize unless it says otherwise).
#ifndef FETCH_HTTP_RESPONSE_H_
#define FETCH_HTTP_RESPONSE_H_

#include <cstddef>

#include "fetch/body_sink.h"
#include "fetch/byte_buffer.h"
#include "fetch/stream.h"
#include "fetch/url_fetch.h"

namespace fetch {

inline constexpr std::size_t kMaxHeaderLine = std::size_t{1} << 20;
inline constexpr std::size_t kMaxHeaderBlock = std::size_t{1} << 20;

struct HttpResponse {
  // Why a response was not completed: how the read it stopped at ended, or
  // a limit that was passed.
  enum class Stop { kNone, kEnded, kTimeout, kError, kTooLong };

  // The header block (or its absence) and the body under its framing were
  // read completely. The status code plays no part in this.
  bool completed = false;
  Stop stop = Stop::kNone;  // when not completed
  bool in_body = false;     // when not completed: the header block was read
  int status_code = 0;      // 0 without a status line or a numeric code
  // As received, when read into memory; meaningful only when completed.
  ByteBuffer body;
};

// Reads the response from `source`, its body into `body` as it arrives.
// Bytes after a length-framed or chunked body stay unread (or are dropped
// with the reader's own buffer). A body longer than `max_body` bytes
// (announced, or found while reading) ends the reading as not completed,
// with at most `max_body` + 1 bytes passed to `body`. `response.body` stays
// empty.
HttpResponse ReadHttpResponse(ByteInput& source, BodySink& body,
                              std::size_t max_body = kMaxBodySize);
// The same with the body kept in `response.body`.
HttpResponse ReadHttpResponse(ByteInput& source, std::size_t max_body = kMaxBodySize);

struct ResponseHead {
  // A status line and its header block up to the empty line were read,
  // under the same line rules and limits as a whole response's.
  bool completed = false;
  int status_code = 0;
  // Bytes that arrived after the empty line, read with it and now dropped.
  std::size_t bytes_after = 0;
};

// Reads a response's status line (interim 100 responses skipped) and header
// block, and nothing of a body: the reply to a request whose answer has no
// body of its own. A reply without a status line is not completed.
ResponseHead ReadResponseHead(ByteInput& source);

}  // namespace fetch

#endif  // FETCH_HTTP_RESPONSE_H_
