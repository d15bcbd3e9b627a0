#pragma once

#include <chrono>
#include <string>

#include "foundation/exception.hpp"

namespace qvn::threading {

// A wait that the caller's front end ended early (Ctrl-C in Python). The
// call is abandoned; the connection stays usable.
class InterruptedException : public Exception {
 public:
  explicit InterruptedException(std::string message) : Exception(std::move(message)) {}
};

// How a front end ends a thread's waits early. The check throws (normally
// InterruptedException) when the waits are to end; it is installed for the
// calling thread while the guard lives, and the library's waiting loops run
// it through checkInterruption, at most every 50 ms. Threads without a check
// pay one thread-local test per look.
using InterruptionCheck = void (*)();

class ScopedInterruptionCheck {
 public:
  explicit ScopedInterruptionCheck(InterruptionCheck check);
  ~ScopedInterruptionCheck();
  ScopedInterruptionCheck(const ScopedInterruptionCheck&) = delete;
  ScopedInterruptionCheck& operator=(const ScopedInterruptionCheck&) = delete;

 private:
  InterruptionCheck previous_;
};

// Called by waiting loops between two looks at what they wait for.
void checkInterruption();

// Whether the calling thread has a check: a wait that would otherwise sleep
// until it is woken then sleeps in slices and runs the check between them.
bool interruptionCheckInstalled();

// The longest slice such a wait sleeps before it runs the check.
inline constexpr std::chrono::milliseconds kInterruptionSlice{50};

}  // namespace qvn::threading
