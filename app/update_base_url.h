// The update server's base URL, fixed when the program is built
// (TAVRIK_UPDATE_BASE_URL, of the form app::IsBaseUrl); no trailing "/". Each
// executable links its own definition, so the tests can build a copy that
// talks to a loopback server. The run uses app::ReadSiteSettings(), which a
// site's setting may point elsewhere.
#ifndef APP_UPDATE_BASE_URL_H_
#define APP_UPDATE_BASE_URL_H_

#include <string_view>

namespace app {

std::string_view UpdateBaseUrl();

}  // namespace app

#endif  // APP_UPDATE_BASE_URL_H_
