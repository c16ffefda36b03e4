// Translation of operating-system error numbers into the program's texts.
// The one place where errno values become messages.
#ifndef COMMON_SYS_ERROR_H_
#define COMMON_SYS_ERROR_H_

#include <string>

namespace common {

// The system's own description of an error number, e.g. "Permission denied".
std::string ErrnoText(int err);

// The resolver's description of a getaddrinfo(3) result, e.g. "Name or
// service not known"; for EAI_SYSTEM that of `err`, the errno it left.
std::string ResolverErrorText(int result, int err);

// The message of an EInOutError caused by error number `err`: "File not
// found", "Access denied", "Disk Full", ... or "Unknown Run-Time error : 038".
std::string InOutErrorMessage(int err);

}  // namespace common

#endif  // COMMON_SYS_ERROR_H_
