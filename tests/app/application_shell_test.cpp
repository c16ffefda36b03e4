/*
 * Tests the application shell: paths, arguments, the run loop's handling of errors and stop
 * requests, and the end of the process. Run loop tests script each pass as a function that throws
 * or requests a stop, then check the exit status and, where a report is expected, the captured
 * output. The last test lets a forked child end itself and reads what it left in a file.
 */
#include "app/application_shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <new>

#include "app_test_support.h"
#include "common/errors.h"
#include "support/files.h"
#include "support/scratch_dir.h"

namespace {

using app_test::CapturedOutput;

// A shell whose passes run the given steps in turn, the last one repeating.
class ScriptedApp : public app::TCustomApplication {
 public:
  ScriptedApp(app::Console& out, std::vector<std::function<void(ScriptedApp&)>> steps)
      : TCustomApplication({"one", "", "three"}, "/x/y", out), steps_(std::move(steps)) {}
  void RunStep() override {
    ++passes;
    // `passes` is already counted, so pass 1 runs step 0. With two steps, pass 5 is clamped to 2
    // and runs step 1 again. The list must not be empty, or the index would wrap around.
    steps_[std::min(static_cast<std::size_t>(passes), steps_.size()) - 1](*this);
  }
  int passes = 0;

 private:
  std::vector<std::function<void(ScriptedApp&)>> steps_;
};

TEST(ExeDir, EndsAtTheLastSlashOrBackslash) {
  struct Case {
    std::string exe_path, exe_dir;
  };
  // Slash and backslash count alike, and whichever comes last ends the directory. The separator is
  // kept, and a path without one gives an empty directory.
  const Case cases[] = {
      {"/usr/bin/tavrik-update", "/usr/bin/"},
      {"/tavrik-update", "/"},
      {"", ""},
      {"/a\\b\\prog", "/a\\b\\"},
      {"/a\\b/prog", "/a\\b/"},
      {"/dir/", "/dir/"},
      {"prog", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe_path);
    EXPECT_EQ(app::ExeDirOf(c.exe_path), c.exe_dir);
    CapturedOutput out;
    app::TCustomApplication shell({}, c.exe_path, out.console());
    EXPECT_EQ(shell.ExePath(), c.exe_path);
    EXPECT_EQ(shell.ExeDir(), c.exe_dir);
  }
}

TEST(ExePath, IsTheAbsolutePathOfThisProcessFile) {
  const std::string path = app::ReadExePath();
  // Fatal, because the next check reads the first character.
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(::access(path.c_str(), X_OK), 0);
}

TEST(Shell, NumbersArgumentsFromOne) {
  CapturedOutput out;
  ScriptedApp app(out.console(), {[](ScriptedApp& a) { a.RequestStop(); }});
  ASSERT_EQ(app.ArgumentCount(), 3);
  EXPECT_EQ(app.Argument(1), "one");
  // An empty argument keeps its place and is counted.
  EXPECT_EQ(app.Argument(2), "");
  EXPECT_EQ(app.Argument(3), "three");
}

TEST(RunLoop, StopsAfterAReportedErrorWithStatusZeroWhenStopOnErrorIsSet) {
  CapturedOutput out;
  ScriptedApp app(out.console(), {[](ScriptedApp& a) {
                    // The status 5 is set before the throw, to show that the reported error
                    // replaces it with 0.
                    a.RequestStop(5);
                    throw common::EInOutError("Disk Full");
                  }});
  app.SetStopOnError(true);
  app.RunUntilStopped();
  EXPECT_EQ(app.passes, 1);
  EXPECT_EQ(app.ExitStatus(), 0);
  const std::string text = out.text();
  // The address before the first ": " varies, so the comparison starts there. The full stop after
  // the message comes from the report, not from the exception.
  EXPECT_EQ(text.substr(text.find(": ")), ": EInOutError:\nDisk Full.\n");
}

TEST(RunLoop, RunsAnotherPassAfterAnErrorWhenStopOnErrorIsClear) {
  CapturedOutput out;
  // The first pass only throws. The second can run only if the loop went on, and its status 3
  // proves that it did.
  ScriptedApp app(out.console(), {[](ScriptedApp&) { throw common::Exception("first"); },
                                  [](ScriptedApp& a) { a.RequestStop(3); }});
  EXPECT_FALSE(app.StopOnError());
  app.RunUntilStopped();
  EXPECT_EQ(app.passes, 2);
  EXPECT_EQ(app.ExitStatus(), 3);
  EXPECT_NE(out.text().find("Exception:\nfirst.\n"), std::string::npos);
}

TEST(RunLoop, ReportsExhaustedMemoryAsEOutOfMemory) {
  CapturedOutput out;
  // The step throws the standard library's type, yet the report must name EOutOfMemory.
  ScriptedApp app(out.console(), {[](ScriptedApp&) { throw std::bad_alloc(); }});
  app.SetStopOnError(true);
  app.RunUntilStopped();
  const std::string text = out.text();
  EXPECT_EQ(text.substr(text.find(": ")), ": EOutOfMemory:\nOut of memory.\n");
}

TEST(RunLoop, RequestStopWithoutStatusKeepsTheStatusAndWithStatusSetsIt) {
  CapturedOutput out;
  ScriptedApp keeps(out.console(), {[](ScriptedApp& a) {
                      a.RequestStop(7);
                      a.RequestStop();
                    }});
  keeps.RunUntilStopped();
  EXPECT_EQ(keeps.ExitStatus(), 7);
  // An explicit 0 must override the 7, so 0 cannot double as "no status given".
  ScriptedApp zero(out.console(), {[](ScriptedApp& a) {
                     a.RequestStop(7);
                     a.RequestStop(0);
                   }});
  zero.RunUntilStopped();
  EXPECT_EQ(zero.ExitStatus(), 0);
  EXPECT_EQ(app::TCustomApplication::kErrorExitStatus, 0);
}

// Each case buffers a line, ends a child process and checks both its exit code and the file. The
// line must arrive although the test never flushes it.
TEST(EndProcessDeathTest, WritesPendingOutputAndEndsWithTheStatusCappedAt255) {
  // The child must write into this test's directory, not rerun the test.
  GTEST_FLAG_SET(death_test_style, "fast");
  testing_support::ScratchDir dir;
  struct Case {
    int status, exit_code;
  };
  // An exit code has eight bits, so without the cap 256 would show up as 0, a success, and 70000
  // as 112. 255 and 256 stand on either side of the limit.
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{255, 255}, Case{256, 255}, Case{70000, 255}}) {
    SCOPED_TRACE(c.status);
    const std::string path = dir / ("out" + std::to_string(c.status));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    app::Console console(fd);
    app::TCustomApplication shell({}, "", console);
    console.WriteLine("pending");
    // The child inherits the buffered line and the descriptor through the fork. The empty pattern
    // accepts whatever it prints to standard error.
    EXPECT_EXIT(shell.EndProcess(c.status), testing::ExitedWithCode(c.exit_code), "");
    ::close(fd);
    // Exactly one copy is expected, the child's; the parent's console has not written its own by
    // now.
    EXPECT_EQ(testing_support::ReadFile(path), "pending\n");
  }
}

}  // namespace
