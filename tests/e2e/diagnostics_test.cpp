// The diagnostics channel through the real executable: off unless its
// variable names a descriptor, and then a side channel only, which changes
// nothing the program prints, sends or returns.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/program_texts.h"
#include "e2e/program_fixture.h"
#include "support/files.h"
#include "support/program_base_url.h"

namespace e2e {
namespace {

using testing_support::ProcessOptions;
using testing_support::ProcessResult;
using testing_support::ReadFile;
using testing_support::WriteFile;

class DiagnosticsTest : public ProgramTest {
 protected:
  // Runs the program with descriptor 3 open for appending to `channel`.
  ProcessResult RunWithDescriptor3(const std::string& channel, ProcessOptions options) {
    return RunVia("/bin/sh", {"-c", "exec \"$0\" 3>>'" + channel + "'", ExePath()},
                  std::move(options));
  }
};

TEST_F(DiagnosticsTest, OffByDefaultAndWithItTheOutputStaysTheSame) {
  StopServer();
  const std::string channel = Root() + "/channel";
  WriteFile(channel, "");
  ProcessOptions unset;
  unset.unset.push_back(common::kDiagnosticsFdVariable);
  const ProcessResult without = RunWithDescriptor3(channel, unset);
  EXPECT_EQ(ReadFile(channel), "");

  ProcessOptions set;
  set.env[common::kDiagnosticsFdVariable] = "3";
  const ProcessResult with = RunWithDescriptor3(channel, set);
  // A variable naming a descriptor that is not open is the same as none.
  const ProcessResult closed = Run({}, set);

  for (const ProcessResult* result : {&with, &closed}) {
    EXPECT_EQ(result->exit_status, without.exit_status);
    EXPECT_EQ(MaskAddresses(result->out), MaskAddresses(without.out));
    EXPECT_EQ(result->err, without.err);
  }
  const std::string base = testing_support::ProgramBaseUrl(ServerPort());
  EXPECT_EQ(ReadFile(channel),
            "fetch\tindex\t" + base + "/avvdat.ini\tconnect\tConnection refused\n" +
                "fetch\tarchive\t" + base + "\tconnect\tConnection refused\n" +
                "error\tEZipError\tNo archive filename for examine operation.\t\n");
}

TEST_F(DiagnosticsTest, AUrlIsShownWithoutItsUserInformation) {
  const std::string channel = Root() + "/channel";
  WriteFile(channel, "");
  ProcessOptions options;
  options.env[common::kDiagnosticsFdVariable] = "3";
  options.env[testing_support::kBaseUrlVariable] =
      "https://updates:s3cr%65t@localhost:1" + std::string(kServerBase);
  const ProcessResult result = RunWithDescriptor3(channel, options);
  const std::string written = ReadFile(channel);
  EXPECT_NE(written.find("\thttps://localhost:1" + std::string(kServerBase) + "/avvdat.ini\t"),
            std::string::npos)
      << written;
  for (const std::string_view secret : {"s3cr", "updates"}) {
    EXPECT_EQ(written.find(secret), std::string::npos) << written;
    EXPECT_EQ(result.out.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace e2e
