#pragma once

#include <memory>
#include <mutex>

#include <pybind11/pybind11.h>

#include "api/api_session.hpp"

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
  std::mutex mutex;
  std::unique_ptr<ApiSession> session = std::make_unique<ApiSession>();
};

// Like py::gil_scoped_release, but a daemon thread that the exiting
// interpreter ends while it takes the lock back unwinds instead of
// terminating the process.
class InterpreterLockReleased {
 public:
  InterpreterLockReleased() : state_(PyEval_SaveThread()) {}
  ~InterpreterLockReleased() noexcept(false) { PyEval_RestoreThread(state_); }
  InterpreterLockReleased(const InterpreterLockReleased&) = delete;
  InterpreterLockReleased& operator=(const InterpreterLockReleased&) = delete;

 private:
  PyThreadState* state_;
};

// The same for destructors and the module factories. A daemon thread that
// takes the lock back once the interpreter is finalising is ended by
// pthread_exit, whose unwinding would abort the process when it leaves a
// destructor or a result conversion. So once the exit hooks
// have run, such a thread stays parked here until the process ends; the
// exit hook waits while a thread is taking the lock back.
class InterpreterLockReleasedInDestructor {
 public:
  InterpreterLockReleasedInDestructor() : state_(PyEval_SaveThread()) {}
  ~InterpreterLockReleasedInDestructor();
  InterpreterLockReleasedInDestructor(const InterpreterLockReleasedInDestructor&) = delete;
  InterpreterLockReleasedInDestructor& operator=(const InterpreterLockReleasedInDestructor&) = delete;

 private:
  PyThreadState* state_;
};

// Registers the exit hook with the interpreter's atexit module.
void watchInterpreterExit();

// Runs call(session) without the interpreter lock, which is given up before
// the session lock is taken and taken back after it is returned; closed()
// throws when the session is gone.
template <class Release = InterpreterLockReleased, class Closed, class Call>
auto runOnSession(std::shared_ptr<SessionHolder> holder, Closed closed, Call&& call) {
  [[maybe_unused]] Release release;
  std::lock_guard<std::mutex> lock(holder->mutex);
  if (!holder->session) {
    closed();
  }
  return call(*holder->session);
}

}  // namespace qvn::python
