// One HTTP/1.0 GET of an absolute http or https URL, its body written to a
// file once the whole exchange has completed. A failed exchange is reported
// only by the result; the status code is never examined.
// Throws only when the file cannot be written: EFCreateError, EWriteError.
#ifndef TRANSFER_URL_FETCH_H_
#define TRANSFER_URL_FETCH_H_

#include <string>

namespace fetch {

// Process-wide TLS start-up; call once before the first fetch.
void InitTls();

// Fetches `url` and, when a complete response arrived, writes its body to
// `path` (created or truncated, under an exclusive lock) and returns true.
// Returns false, leaving `path` untouched, when the exchange did not complete.
bool FetchToFile(const std::string& url, const std::string& path);

}  // namespace fetch

#endif  // TRANSFER_URL_FETCH_H_
