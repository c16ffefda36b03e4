// The in-process tests' update server: a loopback port where nothing
// listens, so every fetch fails at once.
#include "app/update_base_url.h"

namespace app {

std::string_view UpdateBaseUrl() { return "http://127.0.0.1:1/products/commonupdater2"; }

}  // namespace app
