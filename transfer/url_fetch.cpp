/*
 * Fetches nothing: setup is empty and each fetch returns false immediately.
 */
#include "transfer/url_fetch.h"

namespace transfer {

void InitTls() {}

bool FetchToFile(const std::string&, const std::string&) { return false; }

}  // namespace transfer
