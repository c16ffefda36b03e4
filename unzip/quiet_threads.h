// The unpacking's helper threads never take a signal: started with every
// signal blocked (a thread inherits its creator's mask), they leave a stop
// signal to the owner's thread, which checks for it between its steps.
#ifndef UNZIP_QUIET_THREADS_H_
#define UNZIP_QUIET_THREADS_H_

#include <pthread.h>
#include <signal.h>

#include <cstddef>
#include <system_error>
#include <thread>
#include <vector>

namespace unzip {

// Adds up to `count` threads running `work` to `threads`: fewer, or none,
// when the system gives fewer, and the owner's thread then does the rest.
template <typename Work>
void StartQuietThreads(std::size_t count, std::vector<std::thread>& threads, Work work) {
  sigset_t all, previous;
  sigfillset(&all);
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &all, &previous) == 0;
  try {
    for (std::size_t i = 0; i < count; ++i) threads.emplace_back(work);
  } catch (const std::system_error&) {
  }
  if (masked) ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace unzip

#endif  // UNZIP_QUIET_THREADS_H_
