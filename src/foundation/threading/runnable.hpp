#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "foundation/threading/exception_handler.hpp"

namespace qvn::threading {

namespace detail {
class Runner;
}

// A worker thread: started, its loop thread calls onStart once, run again and
// again until a stop is requested, then onStop. An exception escaping these
// hooks ends the loop and goes to the exception handler (an I/O exception as
// the device exception that carries it). Runnables form trees: children start,
// stop and join with their parent. join waits at most the join time-out for
// each thread and reports every late one in one JoinTimeoutException.
//
// A runnable must be owned by a std::shared_ptr before start or addChild. The
// loop thread holds a strong reference while it runs; once it holds the only
// one, the loop ends after the current step and the runnable is destroyed on
// its own thread. Status queries never wait for a join in progress, so the loop
// thread may call them at any time. The handler must outlive the loop thread.
class Runnable : public std::enable_shared_from_this<Runnable> {
 public:
  Runnable(std::string name, ExceptionHandler& exceptionHandler, std::int64_t joinTimeoutMs);
  // Joins (errors are logged, never thrown).
  virtual ~Runnable();
  Runnable(const Runnable&) = delete;
  Runnable& operator=(const Runnable&) = delete;

  // Starts this runnable and its children; does nothing while stopping and
  // then returns false.
  bool start();
  // Asks this runnable and its children to stop after the current step, and
  // leaves the tree; returns at once without waiting.
  virtual void requestStop();
  // Stops and waits for this runnable, its children and every descendant
  // started under it; afterwards it may be started again.
  virtual void join();
  virtual bool threw() const;
  virtual bool isStopped() const;
  virtual bool isRunning() const;
  // Whether its thread was started by the process that forked this one: a
  // thread that does not exist here.
  bool startedByAnotherProcess() const;
  // Rethrows the exception; an I/O exception becomes a device exception with
  // the same message that carries it as nested exception.
  [[noreturn]] virtual void translateRethrow(std::exception_ptr exception);
  virtual void dumpLog(std::ostream& out) const;

  // Adds a child and starts it unless it runs; nothing while stopping.
  void addChild(std::shared_ptr<Runnable> child);
  // Ends the loop after the current step without stopping the tree; the
  // runnable can be started again.
  void stopLoop();
  // Best effort: 0 lowest, 1 normal, 2 highest; other codes change nothing. A
  // refusal is logged at debug severity. Acts on the calling thread.
  void setPriorityOfCurrentThread(int priority);

  // Stops and joins every runnable of the process that still runs, each tree
  // from its root and the last started first; errors are logged. A process
  // that returns from main (or calls exit on its main thread) runs it before
  // any static object is destroyed: running steps use those objects, and a
  // caller may leave without stopping what it started.
  static void joinAllRunning();
  // Whether the process's main thread has begun to end (returned from main
  // or called exit) and joins what still runs.
  static bool processEnding();

 protected:
  // Hooks, called on the loop thread only.
  virtual void onStart() {}
  virtual void run() {}
  virtual void onStop() {}

  const std::string& name() const { return name_; }

 private:
  friend class detail::Runner;

  // Lists the runnable among the process's started ones for joinAllRunning.
  static void noteStarted(const std::shared_ptr<Runnable>& runnable);
  void setThisAsParentOf(const std::shared_ptr<Runnable>& child);
  void removeChild(Runnable* child);
  void detachFromTree();
  void registerDescendantRunner(const std::weak_ptr<detail::Runner>& runner);
  // Join the children, and the descendants' runners, returning the texts of
  // their time-outs.
  std::string joinChildren();
  std::string checkTimeoutError();
  std::string displayName() const;
  std::shared_ptr<detail::Runner> currentRunner() const;
  std::shared_ptr<Runnable> lockedParent() const;
  std::map<const Runnable*, std::shared_ptr<Runnable>> copyChildren() const;

  const std::string name_;
  ExceptionHandler* const exceptionHandler_;
  const std::int64_t joinTimeoutMs_;
  // Written under runnerMutex_ and startMutex_ together, so holding either one
  // is enough to read it.
  std::shared_ptr<detail::Runner> runner_;
  mutable std::mutex startMutex_;
  std::map<const Runnable*, std::shared_ptr<Runnable>> children_;
  mutable std::shared_mutex childrenLock_;
  std::weak_ptr<Runnable> parent_;
  mutable std::mutex parentMutex_;
  std::vector<std::weak_ptr<detail::Runner>> descendantRunners_;
  std::mutex descendantsMutex_;
  std::atomic<bool> stopping_{false};
  std::mutex stopMutex_;
  std::mutex runnerMutex_;
};

}  // namespace qvn::threading
