// A fixture that runs a fresh copy of the test build of the program against
// a loopback HTTPS server on a free port, which each run is named in its
// environment. The server serves whatever the test publishes and answers 404
// for everything else.
#ifndef E2E_PROGRAM_FIXTURE_H_
#define E2E_PROGRAM_FIXTURE_H_

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/posix_file.h"
#include "support/error_checks.h"
#include "support/loopback_server.h"
#include "support/process.h"
#include "support/program_base_url.h"
#include "support/scratch_dir.h"
#include "support/test_certs.h"

namespace e2e {

// The server path of the index and the prefix every published path joins.
using testing_support::kServerBase;

class ProgramTest : public ::testing::Test {
 protected:
  ProgramTest();
  ~ProgramTest() override;

  // Serves `body` as a 200 response at the request-target `target`.
  void Serve(const std::string& target, const std::string& body);
  // Serves a scripted reply at `target` instead.
  void ServeReply(const std::string& target, testing_support::Reply reply);
  // The index text, served at kServerBase + "/avvdat.ini".
  void PublishIndex(const std::string& ini);
  // An index naming the archive, and the archive at kServerBase + path + name.
  void Publish(const std::string& md5, const std::string& version, const std::string& name,
               const std::string& path, const std::string& archive);
  // Ends the server; its port stays this test's, where every connection is
  // refused.
  void StopServer();
  // The server's port, also after StopServer().
  int ServerPort() const { return port_; }

  // Runs the program from the working directory, trusting the test CA, with
  // TEMP pointing at TempDirPath() unless `options` says otherwise.
  testing_support::ProcessResult Run(const std::vector<std::string>& args = {},
                                     testing_support::ProcessOptions options = {});
  // The same, started through `program` (a link to the executable, say).
  testing_support::ProcessResult RunVia(const std::string& program,
                                        const std::vector<std::string>& args = {},
                                        testing_support::ProcessOptions options = {});
  // The same, returning once it has started.
  testing_support::RunningProcess StartVia(const std::string& program,
                                           const std::vector<std::string>& args = {},
                                           testing_support::ProcessOptions options = {});

  // Sets the scratch tree up as the package lays out its data directory and
  // returns the options that run the program there as the service does:
  // ExeDir owned by an unprivileged user (and the temporary directory too),
  // the executable root's, mode 0755, working directory ExeDir, the program
  // run as that user. Not running as root, nothing can switch users: the
  // options then only set the working directory and Packaged() is false.
  testing_support::ProcessOptions PackagedLayout();
  bool Packaged() const { return packaged_; }
  static constexpr int kServiceUser = 65534;

  const std::string& ExeDir() const { return exe_dir_; }  // with trailing "/"
  std::string ExePath() const { return exe_dir_ + "tavrik-update"; }
  const std::string& WorkDir() const { return work_dir_; }
  const std::string& TempDirPath() const { return temp_dir_; }
  const std::string& Root() const { return root_.path(); }
  // The CA the program trusts through SSL_CERT_FILE, and the server's.
  const testing_support::TestCertificates& Certificates() const { return certs_; }
  // Request lines ("GET ... HTTP/1.0") received so far.
  std::vector<std::string> RequestLines() const;
  std::vector<std::string> Requests() const;
  // What the server saw of each TLS client so far.
  std::vector<testing_support::TlsClientRecord> TlsClients() const;

  // The program's output lines up to the announcement of an update.
  static std::string CheckedLines();
  static std::string InstalledLines();

 private:
  testing_support::Reply Answer(const std::string& request);
  // `options` with the working directory, the trust and TEMP set as above.
  testing_support::ProcessOptions ProgramOptions(testing_support::ProcessOptions options) const;

  testing_support::ScratchDir root_;
  testing_support::TestCertificates certs_;
  std::string exe_dir_;
  std::string work_dir_;
  std::string temp_dir_;
  bool packaged_ = false;
  std::mutex mutex_;
  std::map<std::string, testing_support::Reply> replies_;
  std::unique_ptr<testing_support::LoopbackServer> server_;
  int port_ = 0;
  common::UniqueFd port_hold_;  // bound, not listening, once the server is gone
};

// The report checks of every end-to-end test.
using testing_support::MaskAddresses;
using testing_support::RaisedReport;

}  // namespace e2e

#endif  // E2E_PROGRAM_FIXTURE_H_
