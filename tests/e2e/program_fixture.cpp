#include "e2e/program_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

#include "app/site_settings.h"
#include "app/tavrik_update.h"
#include "fetch/proxy.h"
#include "support/files.h"
#include "support/test_config.h"

namespace e2e {

using testing_support::Reply;

namespace {

// Returns the path so that a member initializer can create a directory and store its name in one
// step; one that already exists is no error.
std::string MakeDir(const std::string& path) {
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace

// root_ is declared before the members initialized from it and must stay so. exe_dir_ gets its
// trailing "/" here because ExePath() appends the file name directly.
ProgramTest::ProgramTest()
    : certs_(testing_support::MakeTestCertificates(root_.path())),
      exe_dir_(MakeDir(root_ / "install") + "/"),
      work_dir_(MakeDir(root_ / "work")),
      temp_dir_(MakeDir(root_ / "tmp")) {
  // A copy per test: the program writes beside its own executable.
  std::filesystem::copy_file(testing_support::kTestProgram, ExePath());
  // Created last, as the handler uses this object. Until a test publishes something, replies_ is
  // empty and requests get the 404.
  server_ = std::make_unique<testing_support::LoopbackServer>(
      [this](const std::string& request) { return Answer(request); },
      testing_support::ServerTls{certs_.cert, certs_.key});
  port_ = server_->port();
}

// The handler uses mutex_ and replies_ through `this`, so the server goes before any member is
// destroyed.
ProgramTest::~ProgramTest() { server_.reset(); }

Reply ProgramTest::Answer(const std::string& request) {
  // The target may hold blanks (the index values are joined unescaped), so it
  // runs from after the method to the last blank of the request line.
  const std::string line = request.substr(0, request.find("\r\n"));
  // For "GET /a b.zip HTTP/1.0" the blanks found are at 3 and 12, which gives the 8 characters "/a
  // b.zip". With one blank or none, first is not below last and the target is empty.
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  const std::string target =
      first < last ? line.substr(first + 1, last - first - 1) : std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = replies_.find(target);
  // The reply is copied while the lock is held, so a test may replace the entry afterwards.
  if (it != replies_.end()) return it->second;
  const std::string page = "<html><body><h1>404 Not Found</h1></body></html>\n";
  return Reply::Bytes("HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nContent-Length: " +
                      std::to_string(page.size()) + "\r\n\r\n" + page);
}

void ProgramTest::StopServer() {
  // The server has to let go of the port before bind below can claim it.
  server_.reset();
  // Bound without listening, the port refuses every connection, and no
  // server of a test running beside this one can take it meanwhile.
  port_hold_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!port_hold_.valid())
    throw std::runtime_error("socket failed: " + std::string(std::strerror(errno)));
  // Must be set before bind, which is where the option takes effect.
  const int on = 1;
  // The connections the server closed wait out TIME_WAIT on the port.
  if (::setsockopt(port_hold_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw std::runtime_error("SO_REUSEADDR failed: " + std::string(std::strerror(errno)));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port_));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(port_hold_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("cannot keep port " + std::to_string(port_) + ": " +
                             std::strerror(errno));
  }
}

void ProgramTest::Serve(const std::string& target, const std::string& body) {
  ServeReply(target, Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body));
}

void ProgramTest::ServeReply(const std::string& target, Reply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second reply for the same target replaces the first, which lets a test publish a new index
  // between runs.
  replies_[target] = std::move(reply);
}

void ProgramTest::PublishIndex(const std::string& ini) {
  Serve(std::string(kServerBase) + "/avvdat.ini", ini);
}

// `path` needs its slashes at both ends: "/current/" and "avvdat-1001.zip" are joined as they are.
// `md5` goes into the index as given and is not computed from `archive`, so tests can use made-up
// values.
void ProgramTest::Publish(const std::string& md5, const std::string& version,
                          const std::string& name, const std::string& path,
                          const std::string& archive) {
  PublishIndex("[AVV-ZIP]\r\nDATVersion=" + version + "\r\nFileName=" + name +
               "\r\nFilePath=" + path + "\r\nMD5=" + md5 + "\r\n");
  Serve(std::string(kServerBase) + path + name, archive);
}

testing_support::ProcessResult ProgramTest::Run(const std::vector<std::string>& args,
                                                testing_support::ProcessOptions options) {
  return RunVia(ExePath(), args, std::move(options));
}

testing_support::ProcessResult ProgramTest::RunVia(const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   testing_support::ProcessOptions options) {
  return testing_support::RunProcess(program, args, ProgramOptions(std::move(options)));
}

testing_support::RunningProcess ProgramTest::StartVia(const std::string& program,
                                                      const std::vector<std::string>& args,
                                                      testing_support::ProcessOptions options) {
  return testing_support::StartProcess(program, args, ProgramOptions(std::move(options)));
}

testing_support::ProcessOptions ProgramTest::ProgramOptions(
    testing_support::ProcessOptions options) const {
  if (options.cwd.empty()) options.cwd = work_dir_;
  options.env.emplace("SSL_CERT_FILE", certs_.ca_cert);
  options.env.emplace("TEMP", temp_dir_);
  options.env.emplace(testing_support::kBaseUrlVariable, testing_support::ProgramBaseUrl(port_));
  // A site's settings in the environment of whoever runs the tests stay out;
  // a test that wants one (a proxy, say) names it.
  for (const char* name :
       {"TMP", "TMPDIR", "SSL_CERT_DIR", app::kBaseUrlVariable, app::kVerifyMd5Variable,
        fetch::kProxyVariable, fetch::kProxyCredentialsVariable}) {
    if (options.env.count(name) == 0) options.unset.push_back(name);
  }
  return options;
}

testing_support::ProcessOptions ProgramTest::PackagedLayout() {
  testing_support::ProcessOptions options;
  options.cwd = ExeDir();
  if (::geteuid() != 0) {
    std::cout << "[ NOTE     ] not root: the program runs as the test's user\n";
    return options;
  }
  auto check = [](int rc, const std::string& what) {
    if (rc != 0) throw std::runtime_error(what + " failed");
  };
  // The unprivileged user must be able to pass through the root directory to reach anything below
  // it, and to read the CA file.
  check(::chmod(Root().c_str(), 0755), "chmod " + Root());
  check(::chmod(certs_.ca_cert.c_str(), 0644), "chmod " + certs_.ca_cert);
  for (const std::string& dir : {ExeDir(), TempDirPath()}) {
    check(::chown(dir.c_str(), kServiceUser, kServiceUser), "chown " + dir);
    check(::chmod(dir.c_str(), 0755), "chmod " + dir);
  }
  // The program's user can execute this file but not write to it, although it owns the directory
  // around it.
  check(::chown(ExePath().c_str(), 0, 0), "chown " + ExePath());
  check(::chmod(ExePath().c_str(), 0755), "chmod " + ExePath());
  options.uid = kServiceUser;
  options.gid = kServiceUser;
  // Reached only when every step above succeeded, as check throws otherwise.
  packaged_ = true;
  return options;
}

// The record belongs to the server: after StopServer() the list is empty, so read it before.
std::vector<std::string> ProgramTest::Requests() const {
  return server_ ? server_->Requests() : std::vector<std::string>{};
}

std::vector<testing_support::TlsClientRecord> ProgramTest::TlsClients() const {
  return server_ ? server_->TlsClients() : std::vector<testing_support::TlsClientRecord>{};
}

std::vector<std::string> ProgramTest::RequestLines() const {
  std::vector<std::string> lines;
  for (const std::string& request : Requests())
    lines.push_back(request.substr(0, request.find("\r\n")));
  return lines;
}

// The wording is spelled out here, so a change to the program's lines has to be made here too. The
// text ends in a newline, which lets InstalledLines() append to it.
std::string ProgramTest::CheckedLines() {
  return std::string(app::kBanner) +
         "\nUpdate checked!\nAn update is available, downloading, please be patient\n";
}

std::string ProgramTest::InstalledLines() {
  return CheckedLines() + "Update downloaded\nUnpacking ok\n";
}

}  // namespace e2e
