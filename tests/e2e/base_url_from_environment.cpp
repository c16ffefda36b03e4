// The test build's update server, named by the test that starts it: each
// test serves on a port of its own (one the kernel picked), so that tests run
// side by side. The shipped program's base URL stays fixed at build time.
#include <cstdlib>
#include <string_view>

#include "app/update_base_url.h"
#include "support/program_base_url.h"

namespace app {

std::string_view UpdateBaseUrl() {
  // Nothing in the program changes its environment, so the pointer stays valid.
  const char* named = std::getenv(testing_support::kBaseUrlVariable);
  if (named != nullptr) return named;
  // Port 1 on loopback: the connection is refused at once.
  return "https://localhost:1/products/commonupdater2";
}

}  // namespace app
