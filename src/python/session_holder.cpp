#include "python/session_holder.hpp"

#include <chrono>
#include <thread>

namespace qvn::python {

namespace {

struct InterpreterExit {
  std::mutex mutex;
  bool begun = false;
  std::thread::id finalizingThread;
};

InterpreterExit& interpreterExit() {
  static InterpreterExit* state = new InterpreterExit();  // outlives every thread
  return *state;
}

}  // namespace

InterpreterLockReleasedInDestructor::~InterpreterLockReleasedInDestructor() {
  InterpreterExit& exit = interpreterExit();
  std::unique_lock<std::mutex> lock(exit.mutex);
  if (exit.begun && std::this_thread::get_id() != exit.finalizingThread) {
    lock.unlock();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
  // Held until the lock is back, so that the exit hook cannot begin meanwhile.
  PyEval_RestoreThread(state_);
}

void watchInterpreterExit() {
  pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([] {
    InterpreterExit& exit = interpreterExit();
    pybind11::gil_scoped_release release;
    std::lock_guard<std::mutex> lock(exit.mutex);
    exit.begun = true;
    exit.finalizingThread = std::this_thread::get_id();
  }));
}

}  // namespace qvn::python
