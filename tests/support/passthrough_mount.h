// A pass-through FUSE file system (tests/support/passthrough_fs.py, which
// has no unnamed temporary files) of one directory mounted on another for
// the object's lifetime. Root only, with /dev/fuse and python3-fusepy.
// `failing_closes`, a shell pattern (none when empty): every close of a file
// whose name matches fails with EIO.
#ifndef SUPPORT_PASSTHROUGH_MOUNT_H_
#define SUPPORT_PASSTHROUGH_MOUNT_H_

#include <atomic>
#include <string>
#include <thread>

#include "support/process.h"

namespace testing_support {

class PassthroughMount {
 public:
  // Why such a file system cannot be mounted here; empty when it can.
  static std::string Unavailable();

  PassthroughMount(const std::string& backing, const std::string& mountpoint,
                   const std::string& failing_closes = "");
  ~PassthroughMount();
  PassthroughMount(const PassthroughMount&) = delete;
  PassthroughMount& operator=(const PassthroughMount&) = delete;

  bool mounted() const { return mounted_; }
  const ProcessResult& result() const { return result_; }

 private:
  std::string mountpoint_;
  std::thread server_;
  ProcessResult result_;
  bool mounted_ = false;
  std::atomic<bool> exited_ = false;
};

}  // namespace testing_support

#endif  // SUPPORT_PASSTHROUGH_MOUNT_H_
