// The framing decision of the HTTP response reader, for tests: a pure
// function of the final response's status code and header lines.
#ifndef FETCH_HTTP_RESPONSE_INTERNAL_H_
#define FETCH_HTTP_RESPONSE_INTERNAL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace fetch {

struct Framing {
  enum class Kind {
    kNone,     // no body (204, 304)
    kLength,   // exactly `length` bytes
    kChunked,  // chunked transfer coding
    kToEnd,    // up to the end of the connection
  };
  Kind kind = Kind::kToEnd;
  std::uint64_t length = 0;
};

// `headers` as read, continuation lines joined. A header line is tested at
// its start, in any letter case: "Transfer-Encoding:" with "chunked" in its
// value wins over every "Content-Length:"; of these the last whose value is
// a decimal number counts; neither means up to the end.
Framing DecideFraming(const std::vector<std::string>& headers, int status_code);

}  // namespace fetch

#endif  // FETCH_HTTP_RESPONSE_INTERNAL_H_
