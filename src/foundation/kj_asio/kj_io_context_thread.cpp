/*
 * Runs a kj event loop on a thread of its own and hands its executor, I/O provider and inbox to
 * other threads. A run builds the context, launches the tasks, publishes the outcome and turns the
 * loop until the stop value is set. The outcome goes out in two ways: through a start-up future
 * that is answered once and that contextInterface blocks on, and through a cross-thread value that
 * can be awaited as a promise. A launch failure takes both ways too.
 */
#include "foundation/kj_asio/kj_io_context_thread.hpp"

#include "foundation/exception.hpp"
#include "foundation/kj_asio/thread_local_execution_context.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::kj_asio {

// The loop of one run: the thread's kj context and the promise that runs until
// the stop value is set. Made and destroyed on the loop thread.
class KjIoContextThread::ExecutionContext : public IoProvider {
 public:
  explicit ExecutionContext(kj::Own<ThreadLocalExecutionContext> context)
      : context_(kj::mv(context)), mailbox_(context_->getEventPort()) {}
  ~ExecutionContext() noexcept override {}

  kj::Network& getNetwork() override { return context_->getNetwork(); }
  kj::Timer& getTimer() override { return context_->getTimer(); }
  kj::UnixEventPort& getEventPort() override { return context_->getEventPort(); }

  void setMainPromise(kj::Promise<void> promise) { mainPromise_ = kj::mv(promise); }
  std::shared_ptr<LoopMailbox::Inbox> inbox() const { return mailbox_.inbox(); }

  // Runs the loop until the main promise settles; its failure, if any.
  std::optional<kj::Exception> runOnce() {
    // Both outcomes become plain values, so the wait does not throw the main promise's failure.
    // The promise is consumed here, which allows one call per context.
    return mainPromise_
        .then([]() -> std::optional<kj::Exception> { return std::nullopt; },
              [](kj::Exception&& e) -> std::optional<kj::Exception> { return kj::mv(e); })
        .wait(context_->getWaitScope());
  }

 private:
  kj::Own<ThreadLocalExecutionContext> context_;
  // Goes before the loop does, failing the hand-overs it still holds.
  LoopMailbox mailbox_;
  // Declared last and so destroyed first, while the mailbox and the loop still exist.
  kj::Promise<void> mainPromise_ = nullptr;
};

KjIoContextThread::ContextInterface::ContextInterface(kj::Own<const kj::Executor> e, IoProvider* io,
                                                      std::shared_ptr<LoopMailbox::Inbox> in)
    : executor(kj::mv(e)), ioProvider(io), inbox(std::move(in)) {}

// The executor needs a reference of its own, while ioProvider is a plain pointer into the run's
// context and does not keep it alive.
KjIoContextThread::ContextInterface::ContextInterface(const ContextInterface& other)
    : executor(other.executor->addRef()), ioProvider(other.ioProvider), inbox(other.inbox) {}

KjIoContextThread::ContextInterface& KjIoContextThread::ContextInterface::operator=(
    const ContextInterface& other) {
  executor = other.executor->addRef();
  ioProvider = other.ioProvider;
  inbox = other.inbox;
  return *this;
}

KjIoContextThread::KjIoContextThread(std::string name, threading::ExceptionHandler& exceptionHandler,
                                     bool propagateLaunchErrors, std::int64_t joinTimeoutMs)
    : Runnable(std::move(name), exceptionHandler, joinTimeoutMs),
      propagateLaunchErrors_(propagateLaunchErrors),
      startupFulfiller_(std::make_shared<threading::StdFulfiller<ContextInterface>>()) {
  // Taken before the thread starts, because the fulfiller is dropped as soon as it has answered.
  startupFuture_ = startupFulfiller_->getFuture();
}

std::shared_ptr<threading::RunnableOwner<KjIoContextThread>> KjIoContextThread::create(
    std::string name, threading::ExceptionHandler& exceptionHandler, std::int64_t joinTimeoutMs) {
  return create(
      std::make_shared<KjIoContextThread>(std::move(name), exceptionHandler, true, joinTimeoutMs));
}

std::shared_ptr<threading::RunnableOwner<KjIoContextThread>> KjIoContextThread::create(
    std::shared_ptr<KjIoContextThread> thread) {
  auto owner = std::make_shared<threading::RunnableOwner<KjIoContextThread>>(thread);
  if (!thread->start()) {
    BOOST_THROW_EXCEPTION(
        Exception("Event loop '" + thread->name() + "' was asked to stop before it started."));
  }
  // Blocks until the launch has been answered, so that a failed start is thrown here and no owner
  // is returned.
  thread->contextInterface();
  return owner;
}

const KjIoContextThread::ContextInterface& KjIoContextThread::contextInterface() {
  // The outcome is moved out of the future, which works once; call_once lets several threads ask,
  // and all read the stored result.
  std::call_once(startupOnce_, [this] { startupResult_.emplace(kj::mv(*startupFuture_.get())); });
  return startupResult_->get();
}

void KjIoContextThread::requestStop() {
  Runnable::requestStop();
  // The main promise waits for this value. It stays set, so a run that begins later stops as soon
  // as its launch is done.
  stopValue_.set(std::monostate());
}

void KjIoContextThread::join() {
  Runnable::requestStop();
  // Set before the wait below, as the thread cannot finish while its loop still awaits the stop
  // value.
  stopValue_.set(std::monostate());
  Runnable::join();
}

void KjIoContextThread::onStop() {
  // A stop that came before the first run leaves the start-up unanswered.
  if (startupFulfiller_) {
    startupFulfiller_->reject(std::make_exception_ptr(
        Exception("Event loop '" + name() + "' was asked to stop before it started.")));
    startupFulfiller_.reset();
  }
}

bool KjIoContextThread::acceptsWork() const { return !leftAtExit_ && !startedByAnotherProcess(); }

kj::Network& KjIoContextThread::getNetwork() { return contextInterface().ioProvider->getNetwork(); }

kj::Timer& KjIoContextThread::getTimer() { return contextInterface().ioProvider->getTimer(); }

kj::UnixEventPort& KjIoContextThread::getEventPort() {
  return contextInterface().ioProvider->getEventPort();
}

void KjIoContextThread::run() {
  // Cleared for each run, since it tells whether this run's failure has reached the start-up
  // future.
  launchFailureHandedOver_ = false;
  std::optional<kj::Exception> failure = runLoopOnce();
  if (!failure) {
    return;
  }
  if (launchFailureHandedOver_) {
    logging::LogRecord(logging::debug) << "Event loop '" << name()
                                       << "' ends after its failed start: "
                                       << failure->getDescription().cStr();
    // The start-up future already carries this failure, so the loop is stopped and the failure is
    // not thrown again.
    stopLoop();
    return;
  }
  BOOST_THROW_EXCEPTION(Exception(failure->getDescription().cStr()));
}

std::optional<kj::Exception> KjIoContextThread::runLoopOnce() {
  std::optional<kj::Exception> failure;
  kj::Maybe<kj::Exception> thrown = kj::runCatchingExceptions([&] {
    // Created inside the guarded function, so a failure to build the loop is caught as well, and
    // the context is destroyed on the loop thread.
    auto context = makeExecutionContext();
    if (auto result = context->runOnce()) {
      failure.emplace(kj::mv(*result));
    }
    if (processEnding()) {
      // The loop still serves the connections of sessions the program never
      // destroyed: their objects hold events of the loop, and destroying
      // the loop under them aborts the process. Its end reclaims them all.
      leftAtExit_ = true;
      // Gives up ownership without destroying. With leftAtExit_ set, acceptsWork turns false and
      // executors refuse work that this loop would never run.
      static_cast<void>(context.release());
    }
  });
  KJ_IF_MAYBE(e, thrown) {
    // Covers failures from before the launch, which would otherwise leave start-up waiters
    // blocked.
    publishFailure(*e);
    failure.emplace(kj::mv(*e));
  }
  return failure;
}

// The default launches nothing. What an override returns is kept until the loop stops.
kj::Promise<utils::AnyMovable> KjIoContextThread::launchTasks(IoProvider&) {
  return utils::AnyMovable();
}

std::unique_ptr<KjIoContextThread::ExecutionContext> KjIoContextThread::makeExecutionContext() {
  auto context = std::make_unique<ExecutionContext>(ThreadLocalExecutionContext::getOrCreate());
  kj::Promise<utils::AnyMovable> launch = launchIo(*context);
  if (!propagateLaunchErrors_) {
    // launchIo has already published the failure by now; the empty result just keeps the loop
    // turning until a stop is requested.
    launch = launch.catch_([](kj::Exception&& e) {
      logging::LogRecord(logging::debug)
          << "Process launch failed. Exception will not be propagated further. Failure description: "
          << e.getDescription().cStr();
      return utils::AnyMovable();
    });
  }
  // The promise belongs to the calling thread's loop, so it can be taken only after getOrCreate
  // has supplied one.
  kj::Promise<void> stop = stopValue_.get().ignoreResult();
  // The stop is awaited only after the launch, so a stop request during the launch takes effect
  // once that has finished. Attaching the result keeps the launched tasks' objects alive until
  // then.
  context->setMainPromise(launch.then([stop = kj::mv(stop)](utils::AnyMovable&& result) mutable {
    return kj::mv(stop).attach(kj::mv(result));
  }));
  return context;
}

kj::Promise<utils::AnyMovable> KjIoContextThread::launchIo(ExecutionContext& executionContext) {
  // evalNow turns an exception thrown directly by launchTasks into a failed promise, so both kinds
  // of failure reach the same handler.
  return kj::evalNow([&] { return launchTasks(executionContext); })
      .then(
          [this, &executionContext](utils::AnyMovable&& result) {
            publish(executionContext);
            return kj::mv(result);
          },
          [this](kj::Exception&& e) -> utils::AnyMovable {
            publishFailure(e);
            // Thrown on after publishing, so that the main promise fails as well and the run can
            // end.
            kj::throwFatalException(kj::mv(e));
          })
      .eagerlyEvaluate(nullptr);
}

void KjIoContextThread::publish(ExecutionContext& executionContext) {
  // Takes the executor of the current thread, so this must run on the loop thread, as the
  // continuation in launchIo does.
  contextValue_.set(ContextInterface(kj::getCurrentThreadExecutor().addRef(), &executionContext,
                                     executionContext.inbox()));
  // A null fulfiller means that start-up has been answered; later runs update contextValue_ alone.
  if (startupFulfiller_) {
    startupFulfiller_->fulfill(ContextInterface(kj::getCurrentThreadExecutor().addRef(),
                                                &executionContext, executionContext.inbox()));
    startupFulfiller_.reset();
  }
}

void KjIoContextThread::publishFailure(const kj::Exception& failure) {
  contextValue_.setException(kj::cp(failure));
  if (startupFulfiller_) {
    startupFulfiller_->reject(std::make_exception_ptr(Exception(failure.getDescription().cStr())));
    startupFulfiller_.reset();
    // Reached only when this failure answers the start-up. In a later run the fulfiller is gone,
    // the flag stays false and run throws the failure.
    launchFailureHandedOver_ = true;
  }
}

}  // namespace qvn::kj_asio
