// A fresh directory for one test, removed with everything in it afterwards.
#ifndef SUPPORT_SCRATCH_DIR_H_
#define SUPPORT_SCRATCH_DIR_H_

#include <string>

namespace testing_support {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The directory, without a trailing "/".
  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Makes a directory the process's working directory while it lives, and
// the one before it again afterwards: a test of what a relative path does
// then writes only in a directory of its own. Throws std::runtime_error when
// it cannot enter the directory; aborts when it cannot go back, since every
// later test would write where it should not.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::string& dir);
  ~WorkingDirectory();
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::string saved_;
};

}  // namespace testing_support

#endif  // SUPPORT_SCRATCH_DIR_H_
