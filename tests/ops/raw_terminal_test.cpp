#include "ops/raw_terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "common/posix_file.h"

namespace {

// Reads `fd` (non-blocking) until a read fails other than with EAGAIN or
// `deadline` passes; `end_error` gets the errno of that read (0 for a read
// of 0 bytes, -1 for the deadline).
std::string ReadToEnd(int fd, int& end_error) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) < 0 && errno != EINTR) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      end_error = n == 0 ? 0 : errno;
      return out;
    }
  }
  end_error = -1;
  return out;
}

// Runs `child` in a forked process and returns its exit status.
template <typename Child>
int InChild(const Child& child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(RawTerminal, OnlyTheSlaveIsATerminalBothCloseOnExecTheMasterNonBlockingRawMode) {
  ops::RawTerminal terminal;
  ASSERT_EQ(ops::OpenRawTerminal(terminal), 0);
  EXPECT_EQ(::isatty(terminal.slave.get()), 1);
  for (const int fd : {terminal.master.get(), terminal.slave.get()}) {
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
  EXPECT_EQ(::fcntl(terminal.master.get(), F_GETFL) & O_NONBLOCK, O_NONBLOCK);
  termios mode{};
  ASSERT_EQ(::tcgetattr(terminal.slave.get(), &mode), 0);
  EXPECT_EQ(mode.c_oflag & OPOST, 0U);  // LF stays LF
  EXPECT_EQ(mode.c_lflag & (ECHO | ICANON | ISIG), 0U);
}

TEST(RawTerminal, EveryByteArrivesUnchangedAndOnlyThenTheReadFailsWithEIO) {
  ops::RawTerminal terminal;
  ASSERT_EQ(ops::OpenRawTerminal(terminal), 0);
  // Far more than the terminal buffers, written by a process that exits
  // right after its last byte, as the program does.
  std::string sent;
  for (int line = 0; line < 4000; ++line) {
    for (int byte = 0; byte < 256; ++byte) sent += static_cast<char>(byte);
    sent += '\n';
  }
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    terminal.master.reset();
    ::_exit(common::WriteAll(terminal.slave.get(), sent) == 0 ? 0 : 1);
  }
  terminal.slave.reset();
  int end_error = 0;
  const std::string received = ReadToEnd(terminal.master.get(), end_error);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(end_error, EIO);
  EXPECT_EQ(received.size(), sent.size());
  EXPECT_TRUE(received == sent) << "the bytes differ";
}

TEST(RawTerminal, ASessionLeaderThatOpensOneDoesNotMakeItItsControllingTerminal) {
  // As a service's main process: a session of its own, no terminal.
  const int status = InChild([] {
    if (::setsid() < 0) return 10;
    ops::RawTerminal terminal;
    if (ops::OpenRawTerminal(terminal) != 0) return 11;
    pid_t session = 0;
    if (::ioctl(terminal.slave.get(), TIOCGSID, &session) == 0) return 12;
    if (errno != ENOTTY) return 13;
    return ::open("/dev/tty", O_RDONLY | O_CLOEXEC) < 0 && errno == ENXIO ? 0 : 14;
  });
  EXPECT_EQ(status, 0) << "10 setsid, 11 open, 12 controlling terminal, 13 TIOCGSID, 14 /dev/tty";
}

}  // namespace
