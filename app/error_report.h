// The texts with which errors reach the user: the two-line report of an error
// that escaped the update procedure (standard output) and the report of an
// error outside the run loop (standard error). Formatting only; no I/O.
#ifndef APP_ERROR_REPORT_H_
#define APP_ERROR_REPORT_H_

#include <cstddef>
#include <string>

namespace common {
class Exception;
}

namespace app {

// Reports are cut to this many bytes before their final LF.
inline constexpr std::size_t kErrorReportLimit = 255;

// "Exception at <16 upper-case hex digits>: <class>:" LF "<message>", with a
// "." appended unless it already ends in one, cut to kErrorReportLimit bytes.
// No trailing LF.
std::string FormatErrorReport(const common::Exception& error);

// The report of an error raised outside the run loop, ending in an empty
// line: the address line, "<class>: <message>", the known code addresses.
std::string FormatUnhandledErrorReport(const common::Exception& error);

}  // namespace app

#endif  // APP_ERROR_REPORT_H_
