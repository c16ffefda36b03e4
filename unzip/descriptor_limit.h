// The unpacking keeps each staged file's descriptor open until the commit
// has flushed it, as far as the limit of open descriptors leaves room. Most
// systems start a program with a soft limit of 1024 and a far higher hard
// limit for one that asks: the unpacking raises its soft limit to the hard
// one while it runs, and a command it starts meanwhile gets the limit the
// process had (a program may rely on descriptors below 1024, for select).
//
// Thread safety: made, destroyed and SpawnWithLimitBefore called on the
// unpacking's own thread only; the other threads only open descriptors.
#ifndef UNZIP_DESCRIPTOR_LIMIT_H_
#define UNZIP_DESCRIPTOR_LIMIT_H_

#include <sys/resource.h>

#include <functional>

namespace unzip {

class RaisedDescriptorLimit {
 public:
  // Raises the soft limit to the hard one; when that fails, the unpacking
  // works within the limit it has, so the failure is silent.
  RaisedDescriptorLimit();
  // The soft limit as it was.
  ~RaisedDescriptorLimit();
  RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
  RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;

  // Runs `spawn` with the soft limit the process had before one was raised,
  // and raises it again; only `spawn` when none is raised. Its result.
  static int SpawnWithLimitBefore(const std::function<int()>& spawn);

 private:
  rlimit before_{};
  bool raised_ = false;
  RaisedDescriptorLimit* outer_ = nullptr;
};

}  // namespace unzip

#endif  // UNZIP_DESCRIPTOR_LIMIT_H_
