// The diagnostics channel's lines, the URL shown without its user
// information, and the holder of a refused lock as /proc/locks names it.
#include "common/diagnostics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/errors.h"
#include "common/lock_holder.h"
#include "common/program_texts.h"
#include "support/files.h"
#include "support/lock_holder.h"
#include "support/scratch_dir.h"

namespace {

using common::FormatDiagnosticLine;
using common::ParseDiagnosticLine;

TEST(DiagnosticLine, AnyBytesRoundTripInOneLine) {
  const std::vector<std::string> fields = {
      "fetch", "a\tb", "line\nend", "back\\slash\\t", std::string("nul\0byte", 8), "", "\xff\xfe"};
  const std::string line = FormatDiagnosticLine(
      {fields[0], fields[1], fields[2], fields[3], fields[4], fields[5], fields[6]});
  ASSERT_EQ(line.back(), '\n');
  const std::string_view body(line.data(), line.size() - 1);
  EXPECT_EQ(body.find('\n'), std::string_view::npos);
  EXPECT_EQ(ParseDiagnosticLine(body), fields);
  EXPECT_EQ(FormatDiagnosticLine({"error", "EZipError", "x"}), "error\tEZipError\tx\n");
}

TEST(DiagnosticLine, MalformedEscapesAreRefused) {
  for (const std::string_view line : {"a\\", "a\\x", "a\\\tb"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseDiagnosticLine(line));
  }
}

TEST(DiagnosticLine, LongFieldsAreCut) {
  const std::string url(5000, 'u');
  std::string line = FormatDiagnosticLine({"fetch", url, "x"});
  line.pop_back();
  const auto fields = ParseDiagnosticLine(line);
  ASSERT_TRUE(fields);
  EXPECT_EQ((*fields)[1], url.substr(0, common::kMaxDiagnosticField));
  EXPECT_EQ((*fields)[2], "x");
}

TEST(WithoutUserInfo, DropsEverythingUpToTheLastAtOfTheAuthority) {
  struct Case {
    std::string url;
    std::string shown;
  };
  for (const Case& c : {
           Case{"https://user:secret@host/path", "https://host/path"},
           Case{"https://user:p@ss@host:8443/p@th", "https://host:8443/p@th"},
           Case{"http://user@host", "http://host"},
           Case{"https://host/path@x", "https://host/path@x"},
           Case{"user:secret@host/x", "host/x"},
           Case{"https://host", "https://host"},
       }) {
    EXPECT_EQ(common::WithoutUserInfo(c.url), c.shown) << c.url;
  }
}

TEST(Diagnostics, WritesOneLinePerEventAndNothingWhenInactive) {
  testing_support::ScratchDir dir;
  const std::string path = dir / "channel";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const common::Diagnostics channel(fd);
  channel.FetchFailed(common::kIndexSubject, "https://u:pw@host/avvdat.ini",
                      {common::FetchPhase::kTlsHandshake, "certificate verify failed"});
  channel.ErrorReported(common::WithCause(common::EWriteError(), "cannot write x: No space"));
  common::Diagnostics().ErrorReported(common::EWriteError());
  ::close(fd);
  EXPECT_EQ(testing_support::ReadFile(path),
            "fetch\tindex\thttps://host/avvdat.ini\tTLS handshake\tcertificate verify failed\n"
            "error\tEWriteError\tStream write error\tcannot write x: No space\n");
}

TEST(Diagnostics, TheChannelIsADescriptorAboveTheStandardThree) {
  struct Case {
    const char* value;
    bool active;
  };
  const int open_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GT(open_fd, 2);
  const std::string open_text = std::to_string(open_fd);
  const Case cases[] = {
      {nullptr, false}, {"", false},       {"1", false},  {"2", false},
      {"x3", false},    {"999999", false}, {"-3", false}, {open_text.c_str(), true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv(common::kDiagnosticsFdVariable);
    } else {
      ::setenv(common::kDiagnosticsFdVariable, c.value, 1);
    }
    EXPECT_EQ(common::Diagnostics::FromEnvironment().active(), c.active);
  }
  ::unsetenv(common::kDiagnosticsFdVariable);
  ::close(open_fd);
}

TEST(FindFlockHolder, TakesTheFirstHeldWholeFileLockOfTheFile) {
  const std::string locks =
      "1: POSIX  ADVISORY  WRITE 100 fe:00:77 0 EOF\n"
      "2: FLOCK  ADVISORY  WRITE 200 fe:01:77 0 EOF\n"
      "3: -> FLOCK  ADVISORY  WRITE 300 fe:00:77 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE 400 fe:00:77 0 EOF\n"
      "5: FLOCK  ADVISORY  WRITE 500 fe:00:77 0 EOF\n";
  EXPECT_EQ(common::FindFlockHolder(locks, 0xfe, 0, 77), 400);
  EXPECT_EQ(common::FindFlockHolder(locks, 0xfe, 1, 77), 200);
  EXPECT_EQ(common::FindFlockHolder(locks, 0xfe, 0, 78), std::nullopt);
  EXPECT_EQ(common::FindFlockHolder("garbage\n1: FLOCK x\n", 0, 0, 0), std::nullopt);
}

TEST(LockRefusalCause, NamesTheProcessThatHoldsTheLock) {
  testing_support::ScratchDir dir;
  const std::string path = dir / "held";
  testing_support::WriteFile(path, "x");
  {
    const testing_support::LockHolder holder(path, testing_support::LockHolder::Kind::kExclusive);
    const std::string cause = common::LockRefusalCause(path, -1, EWOULDBLOCK);
    const std::string expected = path + " is locked by process " + std::to_string(holder.pid());
    EXPECT_EQ(cause.substr(0, expected.size()), expected) << cause;
  }
  EXPECT_EQ(common::LockRefusalCause(path, -1, EWOULDBLOCK),
            path + " is locked by another process");
  EXPECT_EQ(common::LockRefusalCause(path, -1, ENOLCK),
            "cannot lock " + path + ": No locks available");
}

}  // namespace
