/*
 * Builds both settings from the environment and throws at the first malformed value, so the caller
 * gets a complete object or none.
 */
#include "app/site_settings.h"

#include <cstdlib>

#include "app/update_base_url.h"
#include "common/errors.h"

namespace app {

namespace {

// The variable's value; empty when it is unset.
std::string_view Setting(const char* name) {
  const char* value = std::getenv(name);
  // The view borrows the environment's own storage, so it must be used before the variable
  // changes.
  return value == nullptr ? std::string_view() : std::string_view(value);
}

}  // namespace

SiteSettings ReadSiteSettings() {
  SiteSettings settings;
  const std::string_view base_url = Setting(kBaseUrlVariable);
  if (base_url.empty()) {
    settings.base_url = UpdateBaseUrl();
  } else if (IsBaseUrl(base_url)) {
    settings.base_url = base_url;
  } else {
    throw common::Exception(common::Format(kBadBaseUrlMessage, {base_url}));
  }
  const std::string_view verify = Setting(kVerifyMd5Variable);
  if (verify == "yes") {
    settings.verify_md5 = true;
  } else if (!verify.empty() && verify != "no") {
    // Matching is exact, so "YES" or "1" ends here too.
    throw common::Exception(common::Format(kBadVerifyMd5Message, {verify}));
  }
  return settings;
}

}  // namespace app
