// A place where writes fail for lack of space. As root: a tmpfs of a few
// pages mounted on a scratch directory and filled up. Otherwise a symbolic
// link to /dev/full stands in for the one file a test writes. Tests call
// Available() and skip with Reason() when neither works here.
#ifndef RELIABILITY_FULL_DISK_H_
#define RELIABILITY_FULL_DISK_H_

#include <sys/types.h>

#include <string>

#include "support/scratch_dir.h"

namespace reliability {

class FullDisk {
 public:
  FullDisk();
  // A tmpfs of `size` (as mount takes it: "1m") mounted on the existing
  // directory `dir`, owned by `owner` (root only; Available() tells).
  FullDisk(const std::string& dir, const std::string& size, uid_t owner);
  ~FullDisk();
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool Available() const { return mode_ != Mode::kNone; }
  // True when dir() is a real file system: files can be made before it is
  // filled up with Fill(), and every later write of new data fails.
  bool IsTmpfs() const { return mode_ == Mode::kTmpfs; }
  const std::string& Reason() const { return reason_; }

  // A directory on the small file system (tmpfs), or a plain scratch
  // directory (/dev/full mode).
  const std::string& dir() const { return dir_; }
  // A path in dir() whose writes fail: a new name on the filled tmpfs, or a
  // link to /dev/full.
  std::string FailingPath(const std::string& name);
  // Takes every free block of the tmpfs (no-op in /dev/full mode).
  void Fill();

 private:
  enum class Mode { kNone, kTmpfs, kDevFull };
  Mode mode_ = Mode::kNone;
  std::string reason_;
  testing_support::ScratchDir scratch_;
  std::string dir_;
};

}  // namespace reliability

#endif  // RELIABILITY_FULL_DISK_H_
