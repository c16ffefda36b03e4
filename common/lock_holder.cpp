/*
 * Turns a refused lock into one line of text for a person. LockRefusalCause takes the file's
 * device and inode from stat, lets FindFlockHolder search the text of /proc/locks for them, and
 * reads the holder's name from its comm file. A lookup that fails raises no error; the text only
 * becomes less specific. The table is read after the refusal, so a holder that has let go by then
 * is not found.
 */
#include "common/lock_holder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdint>

#include "common/input_file.h"
#include "common/sys_error.h"

namespace common {

namespace {

// At most this much of /proc/locks is read: a system with more locks than
// that names its holder too late to matter.
constexpr std::size_t kLocksLimit = 1 << 20;

// Cuts the next word off the front of `text`, skipping runs of spaces; at the end it returns an
// empty word, so a short line needs no check of its own.
std::string_view NextWord(std::string_view& text) {
  const std::size_t start = text.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    text = {};
    return {};
  }
  text.remove_prefix(start);
  const std::size_t end = text.find(' ');
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  return word;
}

std::optional<std::uint64_t> Number(std::string_view digits, int base) {
  // Sixteen digits fit 64 bits in either base, so the sum below cannot overflow; a longer number
  // counts as unreadable.
  if (digits.empty() || digits.size() > 16) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) return std::nullopt;
    value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
  }
  return value;
}

std::string ReadSmall(const std::string& path) {
  std::string text;
  const InputFile file = OpenInput(path);
  if (file.regular()) (void)ReadInput(file, kLocksLimit, text);
  return text;
}

}  // namespace

std::optional<pid_t> FindFlockHolder(std::string_view locks, unsigned major, unsigned minor,
                                     ino_t inode) {
  // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10952788 0 EOF": the device's
  // numbers in hexadecimal, the inode in decimal.
  while (!locks.empty()) {
    const std::size_t end = locks.find('\n');
    std::string_view line = locks.substr(0, end);
    locks.remove_prefix(end == std::string_view::npos ? locks.size() : end + 1);
    (void)NextWord(line);                     // the entry's number
    if (NextWord(line) != "FLOCK") continue;  // a waiting request shows "->" here
    (void)NextWord(line);
    (void)NextWord(line);
    const auto pid = Number(NextWord(line), 10);
    std::string_view id = NextWord(line);
    const std::size_t first = id.find(':');
    // Without a first colon this search starts at the end and finds nothing, so testing `second`
    // covers both. For "fe:00:10952788" the colons are at 2 and 5, giving major 254, minor 0.
    const std::size_t second =
        id.find(':', first == std::string_view::npos ? id.size() : first + 1);
    if (!pid || second == std::string_view::npos) continue;
    const auto maj = Number(id.substr(0, first), 16);
    const auto min = Number(id.substr(first + 1, second - first - 1), 16);
    const auto ino = Number(id.substr(second + 1), 10);
    // An empty optional equals no number, so an unreadable field never matches. The upper bound
    // keeps the cast to pid_t positive.
    if (maj == major && min == minor && ino == inode && *pid > 0 && *pid < (1u << 30)) {
      return static_cast<pid_t>(*pid);
    }
  }
  return std::nullopt;
}

std::string LockRefusalCause(const std::string& path, int fd, int error) {
  if (error != EWOULDBLOCK) return "cannot lock " + path + ": " + ErrnoText(error);
  struct stat st {};
  const int rc = fd >= 0 ? ::fstat(fd, &st) : ::stat(path.c_str(), &st);
  std::optional<pid_t> holder;
  if (rc == 0) {
    holder = FindFlockHolder(ReadSmall("/proc/locks"), ::major(st.st_dev), ::minor(st.st_dev),
                             st.st_ino);
  }
  if (!holder) return path + " is locked by another process";
  std::string name = ReadSmall("/proc/" + std::to_string(*holder) + "/comm");
  // The kernel ends comm with a line feed, which would break the one-line cause.
  if (!name.empty() && name.back() == '\n') name.pop_back();
  std::string cause = path + " is locked by process " + std::to_string(*holder);
  if (!name.empty()) cause += " (" + name + ")";
  return cause;
}

}  // namespace common
