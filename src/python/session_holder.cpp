#include "python/session_holder.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "foundation/exception.hpp"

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

std::atomic<InterpreterExit*>& exitState() {
  static std::atomic<InterpreterExit*> state{new InterpreterExit()};  // outlives every thread
  return state;
}

InterpreterExit& interpreterExit() { return *exitState().load(); }

// A child made by fork() has only the thread that forked, outside library
// code as Python forks: the parent's count of threads in library code would
// keep its exit waiting for ever, and a mutex held by one of them at the
// fork would never be released. The child starts with a state of its own;
// the parent's copy is left alone.
void renewInChild() {
  auto* renewed = new InterpreterExit();
  renewed->mainThread = PyThread_get_thread_ident();
  exitState().store(renewed);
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
  static const bool renewsInChild = pthread_atfork(nullptr, nullptr, &renewInChild) == 0;
  if (!renewsInChild) {
    BOOST_THROW_EXCEPTION(Exception("Cannot watch for forked children."));
  }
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
