// The check of a downloaded archive against the index that named it, for a
// site that asks for it (app/site_settings.h): its MD5 must be the index's
// MD5, hexadecimal in either letter case. Reads the file; changes nothing.
#ifndef APP_DOWNLOAD_CHECK_H_
#define APP_DOWNLOAD_CHECK_H_

#include <string>
#include <string_view>

namespace app {

inline constexpr std::string_view kDigestMismatchMessage =
    "Refusing to install \"%s\": its MD5 is %s, the index gives %s";
inline constexpr std::string_view kNoDigestMessage =
    "Refusing to install \"%s\": its MD5 cannot be computed here";

// Throws Exception kDigestMismatchMessage (the archive's name, its digest in
// lower case, the index's `published` as given) when they differ;
// kNoDigestMessage when MD5 is not available; EFOpenError "Unable to open
// file" when `path` cannot be opened as a regular file, EReadError when
// reading it fails.
void CheckArchiveDigest(const std::string& path, const std::string& published);

}  // namespace app

#endif  // APP_DOWNLOAD_CHECK_H_
