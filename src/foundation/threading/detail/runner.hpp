#pragma once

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
  bool isRunning() const;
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
  std::string describe() const;
  void tryDetach() noexcept;

  const std::shared_ptr<LoopState> state_;
  const std::int64_t joinTimeoutMs_;
  std::thread thread_;
  std::mutex threadMutex_;
  std::shared_future<void> loopReturn_;
  mutable std::shared_mutex loopLock_;
};

}  // namespace detail
}  // namespace qvn::threading
