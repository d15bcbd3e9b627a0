#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

namespace qvn::threading {

class Runnable;
class ExceptionHandler;

namespace detail {

// The thread of one Runnable: calls its start hook, its work step until a stop
// is requested, then its stop hook, and hands an escaping exception to the
// handler. Used by Runnable only. The loop thread shares its state with the
// runner instead of pointing to it, so a loop that outlives a detached runner
// never touches freed memory.
class Runner {
 public:
  Runner(std::weak_ptr<Runnable> owner, std::string name, std::int64_t joinTimeoutMs,
         ExceptionHandler* exceptionHandler);
  // Waits for the loop within the join time-out once more, then detaches a
  // thread that is still running; never throws.
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Starts a new loop thread unless one runs; joins a returned one first.
  void start();
  void requestStop();
  // Waits for the loop within the join time-out (JoinTimeoutException) and
  // joins its thread; does nothing on the loop thread itself.
  void join();
  // A child made by fork() holds none of its parent's loop threads: there a
  // runner started by the parent is not running and joins at once.
  bool isRunning() const;
  // Whether the loop thread was started by the process that forked this one.
  bool startedByAnotherProcess() const;
  bool threw() const;
  bool isStopRequested() const;
  bool isLoopThread() const;

 private:
  struct LoopState;
  static void loop(const std::shared_ptr<LoopState>& state);
  void waitLoopReturn(const std::shared_future<void>& loopReturn) const;
  // Waits for the loop within the join time-out, then joins the thread; the
  // caller holds loopLock_.
  void waitAndJoinThread();
  bool loopInThisProcess() const;
  // The caller holds loopLock_.
  bool isRunningLocked() const;
  // Joins the finished thread, or lets go of a parent's thread in a forked
  // child, where joining it would wait forever.
  void releaseThread();
  std::string describe() const;
  void tryDetach() noexcept;

  const std::shared_ptr<LoopState> state_;
  const std::int64_t joinTimeoutMs_;
  std::thread thread_;
  // The process that started the loop thread.
  std::atomic<pid_t> loopPid_{0};
  std::mutex threadMutex_;
  std::shared_future<void> loopReturn_;
  mutable std::shared_mutex loopLock_;
};

}  // namespace detail
}  // namespace qvn::threading
