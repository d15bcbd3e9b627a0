#pragma once

#include <memory>
#include <variant>

#include <kj/async.h>
#include <kj/function.h>

#include "foundation/kj_asio/destructor_catcher.hpp"
#include "foundation/kj_asio/hopefully.hpp"
#include "foundation/kj_asio/kj_io_context_thread.hpp"
#include "foundation/kj_asio/thread_local_execution_context.hpp"
#include "foundation/threading/runnable_owner.hpp"

namespace qvn::kj_asio {

class AnyExecutor;

// Runs work on the loop of the thread that made it, and is used on that
// thread only. N = 0 starts asynchronous work on a later turn of the loop,
// N = 1 before executeAsync returns. Keeps the thread's loop alive; a failure
// while letting it go is logged, never thrown.
template <int N>
class ThreadLocalExecutor {
 public:
  explicit ThreadLocalExecutor(kj::Own<ThreadLocalExecutionContext> context);
  ThreadLocalExecutor(const ThreadLocalExecutor& other);
  ThreadLocalExecutor(ThreadLocalExecutor&&) = default;

  void executeSync(kj::Function<void()> function);
  Hopefully<void> executeAsync(kj::Function<void()> function);
  // Runs the loop in a nested wait; never call it from a callback of the loop.
  void executeAndWait(kj::Function<kj::Promise<void>()> function);
  IoProvider& getIoProvider();
  bool runsImmediately() const { return N == 1; }
  bool acceptsWork() const { return true; }

 private:
  DestructorCatcher<ThreadLocalExecutionContext> context_;
};

// Runs work on a dedicated loop thread; may be used from any thread, and keeps
// the loop thread alive while any copy exists. executeSync and executeAndWait
// block until the loop thread has finished the work and throw its failure as a
// kj::Exception; executeAsync needs a kj loop on the calling thread, where the
// outcome arrives.
class DedicatedThreadExecutor {
 public:
  explicit DedicatedThreadExecutor(
      std::shared_ptr<threading::RunnableOwner<KjIoContextThread>> thread);

  void executeSync(kj::Function<void()> function);
  Hopefully<void> executeAsync(kj::Function<void()> function);
  void executeAndWait(kj::Function<kj::Promise<void>()> function);
  IoProvider& getIoProvider();
  bool runsImmediately() const { return false; }
  bool acceptsWork() const;

 private:
  // Exception where the loop thread accepts no work, as the work would wait
  // for ever.
  void refuseUnlessAccepting() const;
  // The loop's context, once it is published; refuses as above.
  const KjIoContextThread::ContextInterface& context() const;

  std::shared_ptr<threading::RunnableOwner<KjIoContextThread>> thread_;
};

enum AsyncBehaviorOption : int { ThreadLocalDeferred = 0, ThreadLocalImmediate = 1 };

// The calling thread's own loop (with the option), or a dedicated loop thread.
using AsyncBehavior =
    std::variant<AsyncBehaviorOption, std::shared_ptr<threading::RunnableOwner<KjIoContextThread>>>;

// The executor of the behaviour; a thread-local one gives the calling thread a
// kj loop when it has none. Throws for an unknown option or a missing thread.
AnyExecutor makeExecutor(const AsyncBehavior& behavior);

}  // namespace qvn::kj_asio
