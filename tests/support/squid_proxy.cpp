#include "support/squid_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "common/posix_file.h"
#include "support/files.h"
#include "support/wait.h"

namespace testing_support {
namespace {

constexpr const char* kSquid = "/usr/sbin/squid";
constexpr const char* kBasicAuthHelper = "/usr/lib/squid/basic_ncsa_auth";
// Squid will not work as root; as root it switches to this user.
constexpr uid_t kSquidUser = 65534;
constexpr gid_t kSquidGroup = 65534;
constexpr int kStartAttempts = 3;

// A port nothing listens on right now. Squid binds it a moment later; when
// something else took it meanwhile, squid fails to start and another is tried.
int FreeLoopbackPort() {
  const common::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("bind: " + std::string(std::strerror(errno)));
  }
  return ntohs(address.sin_port);
}

// An htpasswd line squid's helper accepts: the password as an Apache MD5 hash.
std::string PasswordLine(const std::string& user, const std::string& password) {
  const ProcessResult hashed =
      RunProcess("/usr/bin/openssl", {"passwd", "-apr1", "-salt", "tavriktt", password});
  if (hashed.exit_status != 0) throw std::runtime_error("openssl passwd: " + hashed.err);
  std::string hash = hashed.out;
  while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
  return user + ":" + hash + "\n";
}

void Check(int rc, const std::string& what) {
  if (rc != 0) throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

SquidProxy::SquidProxy(const SquidOptions& options) {
  if (::access(kSquid, X_OK) != 0 || ::access(kBasicAuthHelper, X_OK) != 0) {
    throw std::runtime_error(std::string(kSquid) +
                             " is not installed (scripts/test installs the package squid)");
  }
  // Squid's helpers run as its user and read the password file; the logs
  // are written as that user too.
  Check(::chmod(dir_.path().c_str(), 0755), "chmod " + dir_.path());
  if (::geteuid() == 0) {
    Check(::chown(dir_.path().c_str(), kSquidUser, kSquidGroup), "chown " + dir_.path());
  }
  std::string passwords;
  for (const auto& [user, password] : options.users) passwords += PasswordLine(user, password);
  WriteFile(dir_ / "passwd", passwords);
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (Start(options)) return;
  }
  throw std::runtime_error("squid did not start; its log:\n" + ReadFile(dir_ / "cache.log"));
}

bool SquidProxy::Start(const SquidOptions& options) {
  port_ = FreeLoopbackPort();
  const std::string dir = dir_.path();
  std::ostringstream config;
  config << "http_port 127.0.0.1:" << port_ << "\n"
         << "pid_filename " << dir << "/squid.pid\n"
         << "cache_log " << dir << "/cache.log\n"
         << "logformat tavrik %rm %ru %un %>Hs %Ss\n"
         << "access_log stdio:" << dir << "/access.log tavrik\n"
         << "coredump_dir " << dir
         << "\n"
         // Nothing of squid's outside this directory: no cache, no network
         // database, no ICMP helper; and no wait at the stop.
         << "cache deny all\n"
         << "cache_mem 8 MB\n"
         << "netdb_filename none\n"
         << "pinger_enable off\n"
         << "shutdown_lifetime 0 seconds\n";
  if (::geteuid() == 0) config << "cache_effective_user nobody\n";
  if (!options.users.empty()) {
    config << "auth_param basic program " << kBasicAuthHelper << " " << dir << "/passwd\n"
           << "auth_param basic children 2 startup=1 idle=1\n"
           << "auth_param basic realm tavrik-test\n"
           << "acl authenticated proxy_auth REQUIRED\n"
           << "http_access deny !authenticated\n";
  }
  if (options.refuse_connect) config << "http_access deny CONNECT\n";
  config << "http_access allow all\n";
  WriteFile(dir_ / "squid.conf", config.str());
  WriteFile(dir_ / "cache.log", "");
  WriteFile(dir_ / "access.log", "");
  if (::geteuid() == 0) {
    for (const char* name : {"cache.log", "access.log"}) {
      Check(::chown((dir_ / name).c_str(), kSquidUser, kSquidGroup), "chown " + dir_ / name);
    }
  }

  ProcessOptions process;
  process.timeout_seconds = 600;
  // Its output goes to a file, not to pipes nobody reads while it runs.
  squid_ = std::make_unique<RunningProcess>(
      StartProcess("/bin/sh",
                   {"-c", "exec \"$0\" -N -f \"$1\" >\"$2\" 2>&1", kSquid, dir_ / "squid.conf",
                    dir_ / "squid.out"},
                   process));
  const std::string ready = "Accepting HTTP Socket connections at";
  const std::string listening = "local=127.0.0.1:" + std::to_string(port_) + " ";
  const bool started = WaitUntil([&] {
    if (squid_->Ended()) return true;
    const std::string log = ReadFile(dir_ / "cache.log");
    const std::size_t at = log.find(ready);
    return at != std::string::npos && log.find(listening, at) != std::string::npos;
  });
  if (started && !squid_->Ended()) return true;
  squid_.reset();
  return false;
}

SquidProxy::~SquidProxy() {
  if (!squid_) return;
  ::kill(squid_->pid(), SIGTERM);
  squid_->Finish();
}

std::string SquidProxy::Url(const std::string& user_info) const {
  return "http://" + user_info + "127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> SquidProxy::AccessLog() const {
  std::vector<std::string> entries;
  std::istringstream log(ReadFile(dir_ / "access.log"));
  for (std::string line; std::getline(log, line);) entries.push_back(line);
  return entries;
}

bool SquidProxy::WaitForAccessLog(std::size_t count) const {
  return WaitUntil([&] { return AccessLog().size() >= count; });
}

}  // namespace testing_support
