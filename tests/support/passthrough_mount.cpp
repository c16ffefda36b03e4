#include "support/passthrough_mount.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_config.h"
#include "support/wait.h"

namespace testing_support {

std::string PassthroughMount::Unavailable() {
  if (::geteuid() != 0) return "mounting a FUSE file system needs root";
  if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse here";
  if (std::system("/usr/bin/python3 -c 'import fusepy' 2>/dev/null") != 0) {
    return "python3-fusepy is missing (scripts/lib.sh installs it)";
  }
  return {};
}

PassthroughMount::PassthroughMount(const std::string& backing, const std::string& mountpoint,
                                   const std::string& failing_closes)
    : mountpoint_(mountpoint) {
  server_ = std::thread([this, backing, failing_closes] {
    ProcessOptions options;
    options.timeout_seconds = 300;
    std::vector<std::string> args = {std::string(kSourceDir) + "/tests/support/passthrough_fs.py",
                                     backing, mountpoint_};
    if (!failing_closes.empty()) args.push_back(failing_closes);
    result_ = RunProcess("/usr/bin/python3", args, options);
    exited_ = true;
  });
  WaitUntil([this] {
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      if (line.find(" " + mountpoint_ + " ") != std::string::npos) mounted_ = true;
    }
    return mounted_ || exited_;
  });
}

PassthroughMount::~PassthroughMount() {
  ::umount2(mountpoint_.c_str(), MNT_DETACH);
  server_.join();
}

}  // namespace testing_support
