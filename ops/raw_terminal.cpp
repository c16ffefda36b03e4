#include "ops/raw_terminal.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

namespace ops {

int OpenRawTerminal(RawTerminal& out) {
  // O_NOCTTY on both ends: a session leader without a terminal (a service's
  // main process is one) would otherwise take it as its controlling
  // terminal, and the program with it, and with that job control's stops and
  // a hangup when the wrapper ends.
  common::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master.valid()) return errno;
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return errno;
  // Opened through the master rather than by its name under /dev/pts, which
  // in a private /dev may belong to another devpts instance.
  common::UniqueFd slave(::ioctl(master.get(), TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) return errno;
  termios mode{};
  if (::tcgetattr(slave.get(), &mode) != 0) return errno;
  ::cfmakeraw(&mode);
  if (::tcsetattr(slave.get(), TCSANOW, &mode) != 0) return errno;
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return errno;
  out.master = std::move(master);
  out.slave = std::move(slave);
  return 0;
}

}  // namespace ops
