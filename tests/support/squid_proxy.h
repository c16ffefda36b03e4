// A real squid as the site's HTTP proxy for tests: started by the test on a
// free loopback port with a configuration of its own, its logs, pid file
// and password file in a scratch directory of its own, Basic authentication
// through squid's own helper, and stopped when the object goes. Running as
// root, squid works as "nobody", which owns that directory.
#ifndef SUPPORT_SQUID_PROXY_H_
#define SUPPORT_SQUID_PROXY_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/scratch_dir.h"

namespace testing_support {

struct SquidOptions {
  // User name to password; not empty: every request must authenticate
  // (407 otherwise).
  std::map<std::string, std::string> users;
  // Every CONNECT that passes the authentication is refused with 403.
  bool refuse_connect = false;
};

class SquidProxy {
 public:
  // Throws std::runtime_error when squid is not installed or does not come up.
  explicit SquidProxy(const SquidOptions& options = {});
  // Stops squid and waits for it to end.
  ~SquidProxy();
  SquidProxy(const SquidProxy&) = delete;
  SquidProxy& operator=(const SquidProxy&) = delete;

  int port() const { return port_; }
  // "http://" `user_info` "127.0.0.1:<port>".
  std::string Url(const std::string& user_info = "") const;
  // The access log so far, one entry a line: method, URL, user ("-" when
  // none), status and squid's result code, separated by one space
  // ("CONNECT localhost:4443 alice 200 TCP_TUNNEL"). Squid writes an entry
  // when its transaction ends, so a test waits for the entries it expects.
  std::vector<std::string> AccessLog() const;
  // Waits until the access log holds at least `count` entries; true then.
  bool WaitForAccessLog(std::size_t count) const;

 private:
  bool Start(const SquidOptions& options);

  ScratchDir dir_;
  int port_ = 0;
  std::unique_ptr<RunningProcess> squid_;
};

}  // namespace testing_support

#endif  // SUPPORT_SQUID_PROXY_H_
