#include "common/input_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace common {

namespace {

// Clears O_NONBLOCK: a device is then read the way a file is, waiting for its
// data.
bool Block(int fd) {
  const int status = ::fcntl(fd, F_GETFL);
  return status >= 0 && ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) == 0;
}

}  // namespace

InputFile OpenInput(const std::string& path, int flags) {
  InputFile file;
  // Without O_NONBLOCK, opening a named pipe waits for a writer that may
  // never come; with it the open returns at once.
  file.fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | flags));
  if (!file.fd.valid()) {
    file.failed = InputStep::kOpen;
    file.error = errno;
    return file;
  }
  if (::fstat(file.fd.get(), &file.info) != 0) {
    file.failed = InputStep::kStat;
  } else if (!S_ISFIFO(file.info.st_mode) && !Block(file.fd.get())) {
    file.failed = InputStep::kBlock;
  } else {
    return file;  // a named pipe stays as it is: it is never read
  }
  file.error = errno;
  file.fd.reset();
  return file;
}

int ReadInput(const InputFile& file, std::size_t limit, std::string& out) {
  if (!file.fd.valid() || file.pipe()) return 0;
  // The file's size up front: growing by doubling would hold up to twice the
  // text while it is copied to a larger block.
  if (file.regular() && file.info.st_size > 0) {
    out.reserve(out.size() + std::min(limit, static_cast<std::size_t>(file.info.st_size)));
  }
  char buffer[65536];
  for (std::size_t left = limit; left > 0;) {
    const std::size_t want = std::min(left, sizeof buffer);
    std::size_t done = 0;
    const int err = ReadFully(file.fd.get(), buffer, want, done);
    out.append(buffer, done);
    if (err != 0) return err;
    if (done < want) break;
    left -= done;
  }
  return 0;
}

}  // namespace common
