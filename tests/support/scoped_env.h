// One environment variable set (or unset) for the life of an object, for
// tests of code that reads its settings from the environment in-process.
#ifndef SUPPORT_SCOPED_ENV_H_
#define SUPPORT_SCOPED_ENV_H_

#include <string>

namespace testing_support {

// While alive, the environment variable `name` is `value` (nullptr: unset);
// afterwards it is as it was.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

}  // namespace testing_support

#endif  // SUPPORT_SCOPED_ENV_H_
