/*
 * Maps error numbers to text in two ways: the system's or resolver's own wording, and a small
 * fixed set of messages that merges many errno values.
 */
#include "common/sys_error.h"

#include <netdb.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace common {

std::string ErrnoText(int err) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(err, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : std::string();
}

std::string ResolverErrorText(int result, int err) {
  // Here the reason is in errno, so the caller must save it before another call changes it.
  if (result == EAI_SYSTEM) return ErrnoText(err);
  const char* text = ::gai_strerror(result);
  return text != nullptr ? std::string(text) : std::string();
}

std::string InOutErrorMessage(int err) {
  switch (err) {
    case ENOENT:
      return "File not found";
    case ENAMETOOLONG:
      return "Invalid filename";
    case EMFILE:
    case ENFILE:
      return "Too many open files";
    case EACCES:
    case EROFS:
    case EISDIR:
    case ENOTDIR:
    case EBUSY:
    case EEXIST:
    case ENOTEMPTY:
      return "Access denied";
    case EBADF:
      return "Invalid file handle";
    case EIO:
    case ENOSPC:
    case EPIPE:
    case EINTR:
    // On Linux EWOULDBLOCK is the same number, so a refused lock also gets this text.
    case EAGAIN:
      return "Disk Full";
    default: {
      char buffer[64];
      // Pads to three digits: 38 becomes "038".
      std::snprintf(buffer, sizeof buffer, "Unknown Run-Time error : %3.3d", err);
      return buffer;
    }
  }
}

}  // namespace common
