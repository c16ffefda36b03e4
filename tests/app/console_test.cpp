/*
 * Tests when the console passes lines on and how it reports failed writes. Real descriptors stand
 * behind each case: an in-memory file for block buffering, a pseudo-terminal for line buffering,
 * and full, broken or unusable ones for the errors. The tests compare what reached the descriptor
 * with what was written to the console.
 */
#include "app/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "app_test_support.h"
#include "common/errors.h"
#include "common/posix_file.h"
#include "support/error_checks.h"

namespace {

using testing_support::ExpectError;
TEST(Console, HoldsLinesForAFileUntilFlushedOrABlockIsFull) {
  app_test::CapturedOutput out;
  EXPECT_FALSE(out.console().line_buffered());
  out.console().WriteLine("one");
  out.console().WriteLine("");
  // written() does not flush, so an empty result shows that both lines are still held.
  EXPECT_EQ(out.written(), "");
  EXPECT_EQ(out.text(), "one\n\n");

  // This line and its LF come to one byte more than a block, so all of it must go out without a
  // flush, the LF included.
  const std::string block(app::Console::kBlockSize, 'b');
  out.console().WriteLine(block);
  EXPECT_EQ(out.written(), "one\n\n" + block + "\n");
}

TEST(Console, WritesEachLineAtOnceToATerminal) {
  common::UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  common::UniqueFd terminal(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(terminal.valid());

  app::Console console(terminal.get());
  EXPECT_TRUE(console.line_buffered());
  console.WriteLine("Update checked!");
  pollfd p{master.get(), POLLIN, 0};
  // The wait is bounded at five seconds, so a console that held the line back fails the test
  // instead of hanging it in read.
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buffer[64];
  const ssize_t n = ::read(master.get(), buffer, sizeof buffer);
  ASSERT_GT(n, 0);
  // The terminal's output processing turns LF into CR LF.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)), "Update checked!\r\n");
}

TEST(Console, FailedWriteRaisesEInOutErrorWithTheTableMessage) {
  // Closed pipes must report EPIPE rather than end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  common::UniqueFd pipe_read(pipe_fds[0]);
  common::UniqueFd pipe_write(pipe_fds[1]);
  // With the only reader closed, a write to the pipe fails with EPIPE.
  pipe_read.reset();
  common::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  common::UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  ASSERT_TRUE(read_only.valid());
  // Yields a number that was just valid and is no longer open. Opening anything between the close
  // and its use could hand the same number out again.
  const int closed = ::dup(read_only.get());
  ASSERT_GE(closed, 0);
  ::close(closed);

  struct Case {
    const char* name;
    int fd;
    const char* message;
  };
  // ENOSPC and EPIPE share one message, and so do the two kinds of EBADF: a wrong open mode and a
  // closed descriptor.
  const Case cases[] = {
      {"full device", full.get(), "Disk Full"},
      {"pipe without reader", pipe_write.get(), "Disk Full"},
      {"descriptor open for reading", read_only.get(), "Invalid file handle"},
      {"closed descriptor", closed, "Invalid file handle"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app::Console console(c.fd);
    console.WriteLine("line");
    // None of these is a terminal, so WriteLine only buffers and the error appears at the flush.
    ExpectError([&] { console.Flush(); }, "EInOutError", c.message);
    // What failed is dropped; the console is usable (and empty) afterwards.
    EXPECT_NO_THROW(console.Flush());
  }
}

}  // namespace
