#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include <pybind11/pybind11.h>

#include "api/api_session.hpp"
#include "foundation/threading/interruption.hpp"

// The session of a qvDAQServer, shared with the module objects it made.

namespace qvn::python {

// Module objects of a server keep a copy and see false once it is gone.
struct PyDaqServerAlive {
  bool value = true;
};

// The session with the lock that serialises its calls. Calls work on a copy
// of the holder, so closing the server never leaves them a dangling session:
// they find it empty.
struct SessionHolder {
  std::timed_mutex mutex;
  std::unique_ptr<ApiSession> session = std::make_unique<ApiSession>();
};

// Like py::gil_scoped_release, for the library code a Python call runs.
// The interpreter's exit waits until no thread runs such code, and a daemon
// thread that comes back once the exit has begun stays parked here until the
// process ends: taking the lock back then would end the thread by
// pthread_exit, whose unwinding aborts the process when it leaves a
// destructor or a result conversion.
class InterpreterLockReleased {
 public:
  InterpreterLockReleased();
  ~InterpreterLockReleased() noexcept(false);
  InterpreterLockReleased(const InterpreterLockReleased&) = delete;
  InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Registers the exit hook with the interpreter's atexit module and notes
// the main thread, the one that runs signal handlers.
void watchInterpreterExit();

// While it lives, the library's waiting loops end the calling thread's wait
// with threading::InterruptedException once the interpreter's exit has
// begun, and on the main thread also when a signal handler raised (Ctrl-C):
// they run the handlers, taking the interpreter lock briefly, and the
// handler's exception (KeyboardInterrupt) stays pending for the translation.
class SignalsEndWaits {
 public:
  SignalsEndWaits() : check_(&checkWaits) {}

 private:
  static void checkWaits();

  threading::ScopedInterruptionCheck check_;
};

// Takes the lock, running the waits' checks meanwhile.
std::unique_lock<std::timed_mutex> lockInterruptibly(std::timed_mutex& mutex);
std::unique_lock<std::timed_mutex> lockSession(SessionHolder& holder);

// Runs call(session) without the interpreter lock, which is given up before
// the session lock is taken and taken back after it is returned; closed()
// throws when the session is gone. Unless the call must not be interrupted
// (destructors), Ctrl-C ends its waits, also the wait for the session lock.
template <bool kInterruptible = true, class Closed, class Call>
auto runOnSession(std::shared_ptr<SessionHolder> holder, Closed closed, Call&& call) {
  [[maybe_unused]] InterpreterLockReleased release;
  std::optional<SignalsEndWaits> signals;
  if constexpr (kInterruptible) {
    signals.emplace();
  }
  const std::unique_lock<std::timed_mutex> lock = lockSession(*holder);
  if (!holder->session) {
    closed();
  }
  return call(*holder->session);
}

}  // namespace qvn::python
