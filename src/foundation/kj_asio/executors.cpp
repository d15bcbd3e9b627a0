// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a kj::Own through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "foundation/kj_asio/executors.hpp"

#include "foundation/exception.hpp"
#include "foundation/kj_asio/any_executor.hpp"
#include "foundation/utils/exception_or.hpp"

namespace qvn::kj_asio {
namespace {

// The outcome of running the function, as a value.
utils::ts::ExceptionOr<void> outcomeOf(kj::Function<void()>& function) {
  return utils::ts::captureExceptions([&function] { function(); });
}

// Adapts an executor to the virtual interface by forwarding each call, so E needs matching member
// functions but no common base.
template <class E>
class TypeErasedExecutorImpl final : public detail::TypeErasedExecutor {
 public:
  explicit TypeErasedExecutorImpl(E executor) : executor_(std::move(executor)) {}
  ~TypeErasedExecutorImpl() noexcept override {}

  std::unique_ptr<detail::TypeErasedExecutor> clone() const override {
    // The copy constructor of E decides what is shared: a thread-local executor adds a reference
    // to its context, a dedicated one shares the owner of its thread.
    return std::make_unique<TypeErasedExecutorImpl>(E(executor_));
  }
  void executeSync(kj::Function<void()> function) override {
    executor_.executeSync(kj::mv(function));
  }
  Hopefully<void> executeAsync(kj::Function<void()> function) override {
    return executor_.executeAsync(kj::mv(function));
  }
  void executeAndWait(kj::Function<kj::Promise<void>()> function) override {
    executor_.executeAndWait(kj::mv(function));
  }
  IoProvider& getIoProvider() override { return executor_.getIoProvider(); }
  bool runsImmediately() const override { return executor_.runsImmediately(); }
  bool acceptsWork() const override { return executor_.acceptsWork(); }

 private:
  E executor_;
};

template <class E, class... Args>
AnyExecutor makeAny(Args&&... args) {
  return AnyExecutor(std::make_unique<TypeErasedExecutorImpl<E>>(E(std::forward<Args>(args)...)));
}

}  // namespace

template <int N>
ThreadLocalExecutor<N>::ThreadLocalExecutor(kj::Own<ThreadLocalExecutionContext> context)
    : context_(kj::mv(context)) {}

// A kj::Own cannot be copied, so the copy takes its own reference to the same context.
template <int N>
ThreadLocalExecutor<N>::ThreadLocalExecutor(const ThreadLocalExecutor& other)
    : context_(kj::addRef(*other.context_)) {}

template <int N>
void ThreadLocalExecutor<N>::executeSync(kj::Function<void()> function) {
  // Runs in the caller's stack frame, so an exception leaves as it was thrown and is not wrapped.
  function();
}

template <int N>
Hopefully<void> ThreadLocalExecutor<N>::executeAsync(kj::Function<void()> function) {
  if constexpr (N == 1) {
    // The function has finished by now and the result is already resolved; what it threw is held
    // inside.
    return outcomeOf(function);
  } else {
    // The function moves into the continuation, because it runs only after this call has returned.
    return kj::evalLater([function = kj::mv(function)]() mutable { return outcomeOf(function); });
  }
}

template <int N>
void ThreadLocalExecutor<N>::executeAndWait(kj::Function<kj::Promise<void>()> function) {
  // The function itself runs before the wait begins; the wait then turns this thread's loop until
  // the promise settles, and throws its failure.
  function().wait((*context_).getWaitScope());
}

template <int N>
IoProvider& ThreadLocalExecutor<N>::getIoProvider() {
  return *context_;
}

// The members are defined in this file, so only these two instantiations can be linked from
// elsewhere; another N would need its own line here.
template class ThreadLocalExecutor<0>;
template class ThreadLocalExecutor<1>;

DedicatedThreadExecutor::DedicatedThreadExecutor(
    std::shared_ptr<threading::RunnableOwner<KjIoContextThread>> thread)
    : thread_(std::move(thread)) {}

bool DedicatedThreadExecutor::acceptsWork() const { return (*thread_)->acceptsWork(); }

void DedicatedThreadExecutor::refuseUnlessAccepting() const {
  // Tested first because acceptsWork is false in this case too, and the more general message below
  // would then hide the real cause.
  if ((*thread_)->startedByAnotherProcess()) {
    BOOST_THROW_EXCEPTION(Exception("The event loop '" + (*thread_)->name() +
                                    "' runs in the process that forked this one, not here."));
  }
  if (!acceptsWork()) {
    BOOST_THROW_EXCEPTION(
        Exception("The event loop '" + (*thread_)->name() + "' ended with the process."));
  }
}

const KjIoContextThread::ContextInterface& DedicatedThreadExecutor::context() const {
  // Must come before contextInterface, which blocks until the loop has started.
  refuseUnlessAccepting();
  return (*thread_)->contextInterface();
}

void DedicatedThreadExecutor::executeSync(kj::Function<void()> function) {
  // Capturing by reference is enough, since the call blocks until the loop thread has run the
  // function.
  context().executor->executeSync([&function] { function(); });
}

Hopefully<void> DedicatedThreadExecutor::executeAsync(kj::Function<void()> function) {
  // A refusal is thrown straight from this call; it does not arrive through the returned promise.
  refuseUnlessAccepting();
  // Awaits the context as a promise, so a loop that is still starting delays the work without
  // blocking the calling thread.
  return (*thread_)->contextValue_.get().then(
      [function = kj::mv(function)](KjIoContextThread::ContextInterface context) mutable {
        auto& executor = *context.executor;
        // The attached context keeps its executor reference until the outcome is back on the
        // calling thread.
        return executor
            .executeAsync([function = kj::mv(function)]() mutable { return outcomeOf(function); })
            .attach(kj::mv(context));
      });
}

void DedicatedThreadExecutor::executeAndWait(kj::Function<kj::Promise<void>()> function) {
  const KjIoContextThread::ContextInterface& context = this->context();
  // On the loop thread itself kj refuses the call in its own words.
  if (context.inbox && !context.inbox->isLoopThread()) {
    context.inbox->runAndWait(function);
    return;
  }
  // The lambda returns the promise, so kj waits until that has settled and not merely until the
  // function has returned.
  context.executor->executeSync([&function] { return function(); });
}

// The thread object is an IoProvider itself and forwards to the network, timer and event port of
// its loop.
IoProvider& DedicatedThreadExecutor::getIoProvider() { return **thread_; }

AnyExecutor makeExecutor(const AsyncBehavior& behavior) {
  // Index 1 is the alternative with the loop thread, index 0 the option.
  if (behavior.index() == 1) {
    const auto& thread = std::get<1>(behavior);
    if (!thread) {
      BOOST_THROW_EXCEPTION(Exception("No event-loop thread given for a dedicated executor"));
    }
    return makeAny<DedicatedThreadExecutor>(thread);
  }
  switch (std::get<0>(behavior)) {
    case ThreadLocalDeferred:
      return makeAny<ThreadLocalExecutor<0>>(ThreadLocalExecutionContext::getOrCreate());
    case ThreadLocalImmediate:
      return makeAny<ThreadLocalExecutor<1>>(ThreadLocalExecutionContext::getOrCreate());
  }
  // An int-based enum can hold a value without an enumerator: 2 matches neither case and ends up
  // here.
  BOOST_THROW_EXCEPTION(Exception("Unrecognized async behavior option"));
}

}  // namespace qvn::kj_asio
