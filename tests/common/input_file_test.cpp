/*
 * Runs OpenInput and ReadInput over real files, links, pipes, a directory, a socket and a device,
 * and compares the outcome with a table. Each row goes through both calls in turn: the InputFile
 * from the open carries either a descriptor with its file information or the failed step with its
 * errno, and the read takes it in either state. A second test holds a pipe open at both ends with
 * data waiting in it, the case where a plain read would return something.
 */
#include "common/input_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using common::InputStep;
using testing_support::WriteFile;

TEST(InputFile, OpensWithoutWaitingAndReadsOnlyWhatIsAFile) {
  testing_support::ScratchDir dir;
  WriteFile(dir / "file", "0123456789");
  WriteFile(dir / "empty", "");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((dir / "dir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("file", (dir / "link").c_str()), 0);
  ASSERT_EQ(::symlink("none", (dir / "dangling").c_str()), 0);
  testing_support::MakeSocketFile(dir / "socket");
  struct Case {
    std::string path;
    int flags;
    std::size_t limit;
    InputStep failed;
    int error;    // of the open, or of the read when it passed
    mode_t type;  // S_IF... of the opened file
    std::string content;
  };
  const Case cases[] = {
      {dir / "file", 0, 100, InputStep::kNone, 0, S_IFREG, "0123456789"},
      {dir / "file", 0, 4, InputStep::kNone, 0, S_IFREG, "0123"},
      {dir / "file", 0, 10, InputStep::kNone, 0, S_IFREG, "0123456789"},
      {dir / "empty", 0, 100, InputStep::kNone, 0, S_IFREG, ""},
      // A pipe without a writer: the open returns, and nothing is read.
      {dir / "fifo", 0, 100, InputStep::kNone, 0, S_IFIFO, ""},
      {dir / "dir", 0, 100, InputStep::kNone, EISDIR, S_IFDIR, ""},
      {"/dev/null", 0, 100, InputStep::kNone, 0, S_IFCHR, ""},
      {dir / "link", 0, 100, InputStep::kNone, 0, S_IFREG, "0123456789"},
      {dir / "link", O_NOFOLLOW, 100, InputStep::kOpen, ELOOP, 0, ""},
      {dir / "dangling", 0, 100, InputStep::kOpen, ENOENT, 0, ""},
      {dir / "none", 0, 100, InputStep::kOpen, ENOENT, 0, ""},
      {dir / "file/below", 0, 100, InputStep::kOpen, ENOTDIR, 0, ""},
      {dir / "socket", 0, 100, InputStep::kOpen, ENXIO, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " flags " + std::to_string(c.flags) + " limit " +
                 std::to_string(c.limit));
    const common::InputFile file = common::OpenInput(c.path, c.flags);
    EXPECT_EQ(file.failed, c.failed);
    // The prefix shows that ReadInput appends to the string, and leaves it alone when the open
    // failed or the read gives an error such as EISDIR. With a limit of 4 the file's ten bytes
    // give "kept:0123" and no error.
    std::string content = "kept:";
    const int read_error = common::ReadInput(file, c.limit, content);
    EXPECT_EQ(file.ok() ? read_error : file.error, c.error);
    EXPECT_EQ(content, "kept:" + c.content);
    if (!file.ok()) {
      EXPECT_FALSE(file.fd.valid());
      continue;
    }
    EXPECT_EQ(file.info.st_mode & S_IFMT, c.type);
    EXPECT_EQ(file.regular(), c.type == S_IFREG);
    EXPECT_EQ(file.pipe(), c.type == S_IFIFO);
    const int status = ::fcntl(file.fd.get(), F_GETFL);
    // Only a pipe keeps O_NONBLOCK after the open; a regular file, a directory or a device must
    // come back with the flag cleared.
    EXPECT_EQ(status & O_NONBLOCK, c.type == S_IFIFO ? O_NONBLOCK : 0);
    EXPECT_EQ(::fcntl(file.fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  }
}

// A pipe that has a writer reads as empty too: its end is the writer's to
// choose, and a run must not wait for it.
TEST(InputFile, APipeWithAWriterReadsAsEmpty) {
  testing_support::ScratchDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // Opening a pipe for writing blocks until the pipe has a reader, so the non-blocking reader
  // above has to be opened first.
  const int writer = ::open(fifo.c_str(), O_WRONLY);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "data", 4), 4);
  const common::InputFile file = common::OpenInput(fifo);
  std::string content;
  EXPECT_TRUE(file.pipe());
  EXPECT_EQ(common::ReadInput(file, 100, content), 0);
  EXPECT_EQ(content, "");
  ::close(writer);
  ::close(reader);
}

}  // namespace
