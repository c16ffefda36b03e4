// One HTTP/1.0 GET of an absolute http or https URL, its body written to a
// file once the whole exchange has completed. A failed exchange is reported
// only by the result; the status code is never examined.
// Throws only when the file cannot be written (EFCreateError, EWriteError)
// or a proxy is named but its setting refused (Exception, fetch/proxy.h).
#ifndef FETCH_URL_FETCH_H_
#define FETCH_URL_FETCH_H_

#include <cstddef>
#include <string>

#include "common/diagnostics.h"

namespace fetch {

// Process-wide TLS start-up; call once before the first fetch. False when
// the TLS library cannot start: every https fetch then fails.
bool InitTls();

// The longest body a fetch accepts unless the caller sets a lower limit: far
// above any signature set, yet a server cannot make the program hold more.
inline constexpr std::size_t kMaxBodySize = std::size_t{4} << 30;  // 4 GiB

// Fetches `url` and, when a complete response arrived, writes its body to
// `path` (created or truncated, under an exclusive lock) and returns true.
// Returns false, leaving `path` untouched, when the exchange did not complete,
// a body longer than `max_body` bytes included; `failure`, when given, then
// says where and why. The errors raised carry their cause (Exception::cause).
bool FetchToFile(const std::string& url, const std::string& path,
                 std::size_t max_body = kMaxBodySize, common::FetchFailure* failure = nullptr);

}  // namespace fetch

#endif  // FETCH_URL_FETCH_H_
