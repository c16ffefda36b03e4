#include "app/installed_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "app/file_ops.h"
#include "app/update_index.h"
#include "common/durability.h"
#include "common/errors.h"
#include "common/input_file.h"
#include "common/posix_file.h"
#include "common/sys_error.h"

namespace app {

namespace {

constexpr std::string_view kFileNotOpenMessage = "File not open";
constexpr std::string_view kDiskFullMessage = "Disk Full";

common::EInOutError FileNotOpen() { return common::EInOutError(std::string(kFileNotOpenMessage)); }

common::EInOutError DiskFull() { return common::EInOutError(std::string(kDiskFullMessage)); }

// The error of a failed read or close, by its error number.
common::EInOutError InOutError(int err) {
  return common::EInOutError(common::InOutErrorMessage(err));
}

// Splits the first two lines off `bytes`; nullopt while more input could
// still change them (`complete` false and a line, or the CR LF after line 1,
// not yet finished).
std::optional<InstalledState> TakeTwoLines(std::string_view bytes, bool complete) {
  InstalledState state;
  std::string* lines[2] = {&state.MD5, &state.DATVersion};
  for (std::string* line : lines) {
    const std::size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      if (!complete) return std::nullopt;
      *line = std::string(bytes);
      bytes = {};
      continue;
    }
    *line = std::string(bytes.substr(0, end));
    if (bytes[end] == '\r' && end + 1 == bytes.size() && !complete && line == lines[0]) {
      return std::nullopt;  // a CR LF may be split across reads
    }
    const bool crlf = bytes[end] == '\r' && end + 1 < bytes.size() && bytes[end + 1] == '\n';
    bytes.remove_prefix(end + (crlf ? 2 : 1));
  }
  return state;
}

// A text file opened for writing whose failed open only shows at the first
// write, the way line-oriented text files behave: callers write without
// checking the open, and the error they see is "File not open".
class StateFileWriter {
 public:
  // O_NONBLOCK keeps a named pipe without a reader from holding the run:
  // the open fails (ENXIO) and counts as any failed open does.
  explicit StateFileWriter(const std::string& path)
      : path_(path),
        fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666)) {
    if (!fd_.valid()) {
      open_err_ = errno;
    } else if (::fcntl(fd_.get(), F_SETFL, 0) != 0) {
      open_err_ = errno;
      fd_.reset();
    }
  }

  void Write(std::string_view text) {
    if (!fd_.valid()) {
      throw common::WithCause(FileNotOpen(),
                              "cannot create " + path_ + ": " + common::ErrnoText(open_err_));
    }
    pending_.append(text);
  }

  void Close() {
    if (!fd_.valid()) return;
    const int write_err = common::WriteAll(fd_.get(), pending_);
    // The lines must be on the disk before the run ends. A file that cannot
    // be synchronised (a device, a pipe) says so with EINVAL or EROFS.
    const int sync_err = write_err == 0 ? common::SyncFile(fd_.get()) : 0;
    const int close_err = fd_.Close();
    const int err = write_err != 0                                             ? write_err
                    : sync_err != 0 && sync_err != EINVAL && sync_err != EROFS ? sync_err
                                                                               : close_err;
    if (err != 0) {
      throw common::WithCause(DiskFull(), "cannot write " + path_ + ": " + common::ErrnoText(err));
    }
  }

 private:
  std::string path_;
  int open_err_ = 0;
  common::UniqueFd fd_;
  std::string pending_;
};

}  // namespace

InstalledState ReadInstalledState(const std::string& path) {
  if (!FileIsPresent(path)) return InstalledState{};
  common::InputFile file = common::OpenInput(path);
  // The open's own reason is not what the user gets: as with text files that
  // are closed on the way out after a failed open, the close of a file that
  // never opened is the error that surfaces.
  if (file.failed == common::InputStep::kOpen) throw FileNotOpen();
  if (!file.ok()) throw InOutError(file.error);
  if (file.pipe()) return InstalledState{"", ""};
  std::string bytes;
  char buffer[4096];
  std::optional<InstalledState> state;
  while (!state) {
    std::size_t n = 0;
    if (const int err = common::ReadFully(file.fd.get(), buffer, sizeof buffer, n); err != 0) {
      throw InOutError(err);
    }
    const std::string_view chunk(buffer, n);
    // Only a line end can finish a line: skip the split while a long line
    // goes on, so its length costs no more than reading it.
    const bool after_cr = !bytes.empty() && bytes.back() == '\r';
    bytes.append(chunk);
    if (n < sizeof buffer) {
      state = TakeTwoLines(bytes, true);
    } else if (after_cr || chunk.find_first_of("\r\n") != std::string_view::npos) {
      state = TakeTwoLines(bytes, false);
    }
  }
  if (const int err = file.fd.Close(); err != 0) throw InOutError(err);
  return *state;
}

InstalledState ParseInstalledState(std::string_view bytes) { return *TakeTwoLines(bytes, true); }

void WriteInstalledState(const std::string& path, const UpdateIndex& index) {
  StateFileWriter file(path);
  file.Write(index.MD5);
  file.Write("\n");
  file.Write(index.DATVersion);
  file.Write("\n");
  file.Close();
}

}  // namespace app
