// Waits for a state another process or thread reaches in its own time: polls
// a condition often, against a deadline a loaded two-core machine meets,
// never a count of polls or a fixed sleep. The deadline bounds a test that
// fails; one that passes waits only as long as the state takes.
#ifndef SUPPORT_WAIT_H_
#define SUPPORT_WAIT_H_

#include <chrono>
#include <functional>

namespace testing_support {

// The deadline of a wait that has no reason for another.
inline constexpr std::chrono::seconds kWaitDeadline{120};

// Calls `done` until it returns true (then true) or `deadline` has passed
// since the call (then false, after one last call), sleeping `interval`
// between calls.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::steady_clock::duration deadline = kWaitDeadline,
               std::chrono::milliseconds interval = std::chrono::milliseconds(10));

}  // namespace testing_support

#endif  // SUPPORT_WAIT_H_
