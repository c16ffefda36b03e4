// What lies beneath FetchToFile, for tests: the same fetch with the time
// limit as a parameter, and the file writing on its own.
#ifndef FETCH_URL_FETCH_INTERNAL_H_
#define FETCH_URL_FETCH_INTERNAL_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "fetch/url_fetch.h"

namespace fetch {

// The longest wait for the next piece of response data; it also bounds the
// connect and the TLS handshake.
inline constexpr std::chrono::milliseconds kFetchTimeout{90000};

// FetchToFile with `timeout` in place of kFetchTimeout.
bool FetchToFileWithTimeout(const std::string& url, const std::string& path,
                            std::chrono::milliseconds timeout, std::size_t max_body = kMaxBodySize,
                            common::FetchFailure* failure = nullptr);

// Rewrites `path` with `body` under an exclusive lock. Throws EFCreateError
// when it cannot be opened (nothing changed), EWriteError when writing fails.
void WriteBodyToFile(const std::string& path, std::string_view body);

}  // namespace fetch

#endif  // FETCH_URL_FETCH_INTERNAL_H_
