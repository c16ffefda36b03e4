#include "unzip/descriptor_limit.h"

#include <sys/resource.h>

namespace unzip {

namespace {

// The innermost limit raised, if any: one unpacking at a time per thread of
// the caller, and in practice one per process.
thread_local RaisedDescriptorLimit* active = nullptr;

}  // namespace

RaisedDescriptorLimit::RaisedDescriptorLimit() : outer_(active) {
  if (::getrlimit(RLIMIT_NOFILE, &before_) != 0 || before_.rlim_cur >= before_.rlim_max) return;
  rlimit raised = before_;
  raised.rlim_cur = before_.rlim_max;
  raised_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0;
  if (raised_) active = this;
}

RaisedDescriptorLimit::~RaisedDescriptorLimit() {
  if (!raised_) return;
  // Lowering the soft limit never fails for a value it had; descriptors
  // open above it stay open.
  static_cast<void>(::setrlimit(RLIMIT_NOFILE, &before_));
  active = outer_;
}

int RaisedDescriptorLimit::SpawnWithLimitBefore(const std::function<int()>& spawn) {
  if (active == nullptr) return spawn();
  rlimit raised{};
  const bool known = ::getrlimit(RLIMIT_NOFILE, &raised) == 0;
  // Failing to lower it only gives the command a higher limit.
  static_cast<void>(::setrlimit(RLIMIT_NOFILE, &active->before_));
  const int result = spawn();
  if (known) static_cast<void>(::setrlimit(RLIMIT_NOFILE, &raised));
  return result;
}

}  // namespace unzip
