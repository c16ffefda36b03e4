// The texts and numbers that cross between the program and the tools around
// it: the lines of the program's output the run wrapper takes its verdict
// from, the names of the files the wrapper and the health check read, and
// the exit statuses that carry a meaning of their own. Each is written here
// only: the program prints them from here and the tools match them from
// here, so a change of wording cannot leave one side behind. Constants only.
#ifndef COMMON_PROGRAM_TEXTS_H_
#define COMMON_PROGRAM_TEXTS_H_

#include <cstddef>
#include <string_view>

namespace common {

// Progress lines, each on a line of its own, in the order a run that installs
// prints them. A run that finds nothing new ends after kCheckedLine.
inline constexpr std::string_view kCheckedLine = "Update checked!";
inline constexpr std::string_view kAnnouncementLine =
    "An update is available, downloading, please be patient";
inline constexpr std::string_view kDownloadedLine = "Update downloaded";
inline constexpr std::string_view kUnpackedLine = "Unpacking ok";

// How the first line of an error report starts: "Exception at <address>:
// <class>:". The program prints nothing after its report.
inline constexpr std::string_view kReportHead = "Exception at ";

// The files in the program's directory: the state file (two lines, the digest
// and the signature version recorded at the last installation) and the local
// copy of the index, which lives only during the check.
inline constexpr std::string_view kStateFileName = "tavrik.conf";
inline constexpr std::string_view kIndexFileName = "avvdat.ini";

// The names of the program's temporary files, wherever it makes them (a
// download beside its target where the file system has no unnamed files,
// the unpacking's staged and backup files): this prefix and
// kTemporaryDigits lower-case hexadecimal digits.
inline constexpr std::string_view kTemporaryPrefix = ".tavrik-";
inline constexpr std::size_t kTemporaryDigits = 12;

// Exit statuses: the published digest is the recorded one; an error outside
// the run loop, reported on standard error. Every other run ends with 0.
inline constexpr int kNothingNewStatus = 1;
inline constexpr int kUnhandledErrorStatus = 217;

// The diagnostics channel, an interface between the run wrapper and the
// program: the wrapper names the write end of a pipe in this variable, and
// the program then writes one line there for each fetch that did not
// complete and for each error report it printed. Without it the program
// writes nothing more. A line is fields separated by kDiagnosticSeparator
// and ended by LF; in a field a backslash, a tab and a line feed stand as
// "\\", "\t" and "\n":
//
//   fetch  <subject> <URL without user information> <phase> <reason>
//   error  <class> <message> <cause, or empty>
//
// The subject is kIndexSubject or kArchiveSubject. Readers ignore the kinds
// they do not know and the fields after the ones they know.
inline constexpr char kDiagnosticsFdVariable[] = "TAVRIK_UPDATE_DIAGNOSTICS_FD";
// The command that checks a new set before it goes live, which the run
// wrapper's --check-command sets for the program.
inline constexpr char kCheckCommandVariable[] = "TAVRIK_UPDATE_CHECK";
inline constexpr char kDiagnosticSeparator = '\t';
inline constexpr std::string_view kFetchDiagnostic = "fetch";
inline constexpr std::string_view kErrorDiagnostic = "error";
inline constexpr std::string_view kIndexSubject = "index";
inline constexpr std::string_view kArchiveSubject = "archive";

}  // namespace common

#endif  // COMMON_PROGRAM_TEXTS_H_
