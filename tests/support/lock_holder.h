// A second process that holds an advisory whole-file lock (flock) on a path
// until this object is destroyed: the competing copy of the program that the
// fetch and the unpacking must not disturb.
#ifndef SUPPORT_LOCK_HOLDER_H_
#define SUPPORT_LOCK_HOLDER_H_

#include <sys/types.h>

#include <string>

namespace testing_support {

class LockHolder {
 public:
  enum class Kind { kShared, kExclusive };
  // Returns once the child holds the lock; throws std::runtime_error when it
  // could not take it.
  LockHolder(const std::string& path, Kind kind);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // The process that holds the lock.
  pid_t pid() const { return pid_; }

 private:
  void Release();

  pid_t pid_ = -1;
  int release_fd_ = -1;  // closing it lets the child end
};

}  // namespace testing_support

#endif  // SUPPORT_LOCK_HOLDER_H_
