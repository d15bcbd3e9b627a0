#include "python/session_holder.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

namespace qvn::python {

namespace {

struct InterpreterExit {
  std::mutex mutex;
  std::condition_variable idle;
  // Threads running library code without the interpreter lock.
  int inLibrary = 0;
  std::atomic<bool> begun{false};
  std::thread::id finalizingThread;
  // The thread that runs signal handlers.
  std::atomic<unsigned long> mainThread{0};
};

InterpreterExit& interpreterExit() {
  static InterpreterExit* state = new InterpreterExit();  // outlives every thread
  return *state;
}

}  // namespace

namespace {

// A daemon thread once the exit has begun; the finalizing thread goes on.
void parkUnlessFinalizing(std::unique_lock<std::mutex>& lock, const InterpreterExit& exit) {
  if (exit.begun && std::this_thread::get_id() != exit.finalizingThread) {
    lock.unlock();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::hours(1));
    }
  }
}

}  // namespace

// The exit state's mutex is never taken while holding the interpreter lock:
// a thread holds it while it waits for that lock.
InterpreterLockReleased::InterpreterLockReleased() : state_(PyEval_SaveThread()) {
  InterpreterExit& exit = interpreterExit();
  std::unique_lock<std::mutex> lock(exit.mutex);
  parkUnlessFinalizing(lock, exit);
  ++exit.inLibrary;
}

InterpreterLockReleased::~InterpreterLockReleased() noexcept(false) {
  InterpreterExit& exit = interpreterExit();
  std::unique_lock<std::mutex> lock(exit.mutex);
  --exit.inLibrary;
  exit.idle.notify_all();
  parkUnlessFinalizing(lock, exit);
  // Held until the lock is back, so that the exit hook cannot begin meanwhile.
  PyEval_RestoreThread(state_);
}

void SignalsEndWaits::checkWaits() {
  InterpreterExit& exit = interpreterExit();
  if (exit.begun) {
    BOOST_THROW_EXCEPTION(threading::InterruptedException("The interpreter is exiting."));
  }
  if (PyThread_get_thread_ident() != exit.mainThread.load()) {
    return;
  }
  bool raised = false;
  {
    std::lock_guard<std::mutex> lock(exit.mutex);
    if (exit.begun) {
      return;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    raised = PyErr_CheckSignals() != 0;
    PyGILState_Release(state);
  }
  if (raised) {
    BOOST_THROW_EXCEPTION(threading::InterruptedException("The call was interrupted."));
  }
}

std::unique_lock<std::timed_mutex> lockInterruptibly(std::timed_mutex& mutex) {
  constexpr std::chrono::milliseconds kSlice{20};
  std::unique_lock<std::timed_mutex> lock(mutex, std::defer_lock);
  while (!lock.try_lock_for(kSlice)) {
    threading::checkInterruption();
  }
  return lock;
}

std::unique_lock<std::timed_mutex> lockSession(SessionHolder& holder) {
  return lockInterruptibly(holder.mutex);
}

void watchInterpreterExit() {
  interpreterExit().mainThread =
      pybind11::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  pybind11::module_::import("atexit").attr("register")(pybind11::cpp_function([] {
    InterpreterExit& exit = interpreterExit();
    pybind11::gil_scoped_release release;
    std::unique_lock<std::mutex> lock(exit.mutex);
    exit.begun = true;
    exit.finalizingThread = std::this_thread::get_id();
    // Daemon threads in library code end their waits and park on the way
    // out; the library's static objects must outlive them.
    exit.idle.wait(lock, [&exit] { return exit.inLibrary == 0; });
  }));
}

}  // namespace qvn::python
