#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <kj/async.h>

#include "foundation/kj_asio/cross_thread_value.hpp"
#include "foundation/kj_asio/io_provider.hpp"
#include "foundation/kj_asio/loop_mailbox.hpp"
#include "foundation/threading/runnable.hpp"
#include "foundation/threading/runnable_owner.hpp"
#include "foundation/threading/std_fulfiller.hpp"
#include "foundation/utils/any_movable.hpp"
#include "foundation/utils/exception_or.hpp"

namespace qvn::kj_asio {

class DedicatedThreadExecutor;

// A thread that owns a kj event loop with asynchronous I/O and serves work that
// other threads post to it (see the executors). Its loop runs until a stop is
// requested. create returns only once the loop is published, or throws what
// stopped the loop from starting; such a failure reaches the creator only and
// never ends the process. Network and timer belong to the loop thread and are
// used by work running there.
class KjIoContextThread : public threading::Runnable, public IoProvider {
 public:
  static constexpr std::int64_t kDefaultJoinTimeoutMs = 10000;

  // What other threads need of a running loop: its executor, its I/O and
  // the inbox of blocking hand-overs.
  struct ContextInterface {
    ContextInterface(kj::Own<const kj::Executor> executor, IoProvider* ioProvider,
                     std::shared_ptr<LoopMailbox::Inbox> inbox = nullptr);
    ContextInterface(const ContextInterface& other);
    ContextInterface& operator=(const ContextInterface& other);
    ContextInterface(ContextInterface&&) = default;
    ContextInterface& operator=(ContextInterface&&) = default;

    kj::Own<const kj::Executor> executor;
    IoProvider* ioProvider;
    std::shared_ptr<LoopMailbox::Inbox> inbox;
  };

  KjIoContextThread(std::string name, threading::ExceptionHandler& exceptionHandler,
                    bool propagateLaunchErrors, std::int64_t joinTimeoutMs = kDefaultJoinTimeoutMs);

  // Starts a loop thread that propagates launch errors and returns its owner
  // once the loop is published; the last sharer of the owner stops and joins it.
  // A loop asked to stop before it started fails the call with Exception.
  static std::shared_ptr<threading::RunnableOwner<KjIoContextThread>> create(
      std::string name, threading::ExceptionHandler& exceptionHandler,
      std::int64_t joinTimeoutMs = kDefaultJoinTimeoutMs);
  // The same for a loop thread already made (a derived one, for instance).
  static std::shared_ptr<threading::RunnableOwner<KjIoContextThread>> create(
      std::shared_ptr<KjIoContextThread> thread);

  // The published context; waits for the start-up, without a time limit, on
  // the first call and rethrows a start-up failure on every call.
  const ContextInterface& contextInterface();

  void requestStop() override;
  void join() override;
  // False where posted work would wait for ever: in a child made by fork()
  // whose parent started the thread, and once the loop was left behind at
  // the process's end.
  bool acceptsWork() const;

  kj::Network& getNetwork() override;
  kj::Timer& getTimer() override;
  kj::UnixEventPort& getEventPort() override;

 protected:
  void run() override;
  void onStop() override;
  // Starts the thread's own asynchronous work on the loop thread and returns
  // what must stay alive until the stop; a failure fails the start-up.
  virtual kj::Promise<utils::AnyMovable> launchTasks(IoProvider& ioProvider);

 private:
  friend class DedicatedThreadExecutor;
  class ExecutionContext;

  kj::Promise<utils::AnyMovable> launchIo(ExecutionContext& executionContext);
  std::unique_ptr<ExecutionContext> makeExecutionContext();
  // One run of the loop until the stop; what ended it early, if anything.
  std::optional<kj::Exception> runLoopOnce();
  void publish(ExecutionContext& executionContext);
  void publishFailure(const kj::Exception& failure);

  const bool propagateLaunchErrors_;
  CrossThreadValue<ContextInterface> contextValue_;
  std::future<threading::StdFulfiller<ContextInterface>::Result> startupFuture_;
  std::optional<utils::ts::ExceptionOr<ContextInterface>> startupResult_;
  std::once_flag startupOnce_;
  std::shared_ptr<threading::StdFulfiller<ContextInterface>> startupFulfiller_;
  // Set on the loop thread when a launch failure went to the start-up waiter.
  bool launchFailureHandedOver_ = false;
  std::atomic<bool> leftAtExit_{false};
  CrossThreadValue<std::monostate> stopValue_;
};

}  // namespace qvn::kj_asio
