// How a test names the update server of the test build of the program: the
// variable the build reads its base URL from, and the URL of a loopback
// HTTPS server on a port. Included by that build and by the tests alike, so
// both spell the variable the same.
#ifndef SUPPORT_PROGRAM_BASE_URL_H_
#define SUPPORT_PROGRAM_BASE_URL_H_

#include <string>

namespace testing_support {

// Holds the whole base URL, without a trailing "/". When it is unset the
// test build talks to a loopback port where nothing listens.
inline constexpr const char* kBaseUrlVariable = "TAVRIK_TEST_BASE_URL";

// The server path of the index and the prefix every published path joins.
inline constexpr const char* kServerBase = "/products/commonupdater2";

// The base URL of an HTTPS server on localhost:`port`.
inline std::string ProgramBaseUrl(int port) {
  return "https://localhost:" + std::to_string(port) + kServerBase;
}

}  // namespace testing_support

#endif  // SUPPORT_PROGRAM_BASE_URL_H_
