/*
 * Runs a Runnable's hooks on a separate thread and bounds the wait for that thread. Starting
 * blocks until the new thread has reported its id; the loop then works on shared state until it
 * sees the stop flag, and a shared future announces its return. Joiners wait on that future
 * because std::thread::join has no time-out, and join the handle afterwards. loopLock_ is
 * exclusive for a start and shared for joiners, so no start replaces the thread during a join.
 */
#include "foundation/threading/detail/runner.hpp"

#include <unistd.h>

#include <atomic>
#include <new>

#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_format.hpp"
#include "foundation/threading/detail/deadline.hpp"
#include "foundation/threading/exception_handler.hpp"
#include "foundation/threading/runnable.hpp"

namespace qvn::threading::detail {

struct Runner::LoopState {
  LoopState(std::weak_ptr<Runnable> o, std::string n, ExceptionHandler* h)
      : owner(std::move(o)), name(std::move(n)), exceptionHandler(h) {}
  const std::weak_ptr<Runnable> owner;
  const std::string name;
  ExceptionHandler* const exceptionHandler;
  std::atomic<std::uint32_t> loopThreadId{0};
  std::atomic<bool> threw{false};
  std::atomic<bool> stopRequested{false};
};

namespace {

// The loop whose thread is the calling one; null on every other thread.
thread_local const void* tCurrentLoop = nullptr;

// Kept: a promise destroyed unkept makes its "broken promise" error then,
// which needs memory in a destructor.
std::shared_future<void> readyFuture() {
  std::promise<void> kept;
  std::shared_future<void> ready = kept.get_future().share();
  kept.set_value();
  return ready;
}

}  // namespace

Runner::Runner(std::weak_ptr<Runnable> owner, std::string name, std::int64_t joinTimeoutMs,
               ExceptionHandler* exceptionHandler)
    : state_(std::make_shared<LoopState>(std::move(owner), std::move(name), exceptionHandler)),
      joinTimeoutMs_(joinTimeoutMs),
      loopReturn_(readyFuture()) {}

Runner::~Runner() { tryDetach(); }

void Runner::start() {
  std::unique_lock lock(loopLock_);
  if (isRunningLocked()) {
    return;
  }
  // Cleared before the new thread exists; clearing it later could erase a stop requested
  // meanwhile.
  state_->stopRequested = false;
  // Assigning to a std::thread that is still joinable would call std::terminate.
  releaseThread();
  // Shared with this call, so that a thread that cannot be made leaves both
  // promises kept (see readyFuture).
  auto started = std::make_shared<std::promise<std::uint32_t>>();
  auto returned = std::make_shared<std::promise<void>>();
  std::future<std::uint32_t> threadId = started->get_future();
  std::shared_future<void> loopReturn = returned->get_future().share();
  try {
    thread_ = std::thread([state = state_, started, returned] {
      started->set_value(static_cast<std::uint32_t>(::gettid()));
      try {
        loop(state);
        returned->set_value();
      } catch (...) {
        // The join only waits for readiness and never calls get, so this exception is not rethrown
        // there.
        returned->set_exception(std::current_exception());
      }
    });
  } catch (...) {
    started->set_value(0);
    returned->set_value();
    throw;
  }
  loopReturn_ = std::move(loopReturn);
  loopPid_ = ::getpid();
  state_->loopThreadId = threadId.get();
}

// Only sets the flag; the loop looks at it between two run calls, so a blocked run is not woken.
void Runner::requestStop() { state_->stopRequested = true; }

void Runner::join() {
  std::shared_lock lock(loopLock_);
  if (!isLoopThread()) {
    waitAndJoinThread();
  }
}

void Runner::waitAndJoinThread() {
  if (loopInThisProcess()) {
    waitLoopReturn(loopReturn_);
  }
  // Several joiners can hold loopLock_ at once; the first joins the handle and the others find it
  // no longer joinable.
  std::lock_guard threadLock(threadMutex_);
  releaseThread();
}

bool Runner::loopInThisProcess() const { return loopPid_ == ::getpid(); }

bool Runner::startedByAnotherProcess() const {
  const pid_t started = loopPid_;
  return started != 0 && started != ::getpid();
}

void Runner::releaseThread() {
  if (!thread_.joinable()) {
    return;
  }
  if (loopInThisProcess()) {
    thread_.join();
    return;
  }
  // The handle names a thread of the parent: the child's C library may have
  // given its descriptor to a thread of the child, so it is neither joined
  // nor detached, only forgotten.
  new (&thread_) std::thread();
}

bool Runner::isRunning() const {
  std::shared_lock lock(loopLock_);
  return isRunningLocked();
}

bool Runner::isRunningLocked() const {
  return loopInThisProcess() &&
         loopReturn_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

bool Runner::threw() const { return state_->threw; }

bool Runner::isStopRequested() const { return state_->stopRequested; }

bool Runner::isLoopThread() const { return tCurrentLoop == state_.get(); }

void Runner::loop(const std::shared_ptr<LoopState>& state) {
  try {
    logging::setThreadName(state->name);
  } catch (...) {
    logException(std::current_exception(), "Runner::setThreadName()");
  }
  // The strong reference keeps the owner alive through its hooks; an owner already gone ends the
  // loop before any hook.
  std::shared_ptr<Runnable> owner = state->owner.lock();
  if (!owner) {
    return;
  }
  tCurrentLoop = state.get();
  try {
    try {
      owner->onStart();
      while (!state->stopRequested) {
        owner->run();
        // The loop holds the last reference, so nobody else is left to stop it.
        if (owner.use_count() == 1) {
          state->stopRequested = true;
        }
      }
      owner->onStop();
    } catch (const Exception&) {
      // Whatever the translation throws reaches the outer handler below. onStop is skipped once
      // onStart or run has thrown.
      owner->translateRethrow(std::current_exception());
    }
  } catch (...) {
    state->threw = true;
    const std::exception_ptr escaped = std::current_exception();
    try {
      owner->requestStop();
    } catch (...) {
      logException(std::current_exception(), "Runner::loop()");
    }
    state->exceptionHandler->handleException(escaped);
  }
  // This may destroy the Runnable, and its Runner with it, on this very thread. tCurrentLoop must
  // still be set then, so that isLoopThread holds and tryDetach detaches instead of waiting for
  // itself.
  owner.reset();
  tCurrentLoop = nullptr;
}

void Runner::waitLoopReturn(const std::shared_future<void>& loopReturn) const {
  if (!loopReturn.valid()) {
    throw std::future_error(std::future_errc::no_state);
  }
  // Each call gets the full time-out anew; zero or less only polls.
  if (loopReturn.wait_until(deadlineAfter(joinTimeoutMs_)) != std::future_status::ready) {
    BOOST_THROW_EXCEPTION(JoinTimeoutException("Joining loop thread timed out for " + describe() + "."));
  }
}

std::string Runner::describe() const {
  const std::string id = std::to_string(state_->loopThreadId.load());
  if (state_->name.empty()) {
    return "thread id " + id;
  }
  return "runner " + state_->name + " with thread id " + id;
}

// Destroying a joinable std::thread would call std::terminate, so the handle is detached when the
// wait times out or when this is the loop thread, which cannot join itself.
void Runner::tryDetach() noexcept {
  state_->stopRequested = true;
  try {
    {
      std::shared_lock lock(loopLock_);
      if (!isLoopThread()) {
        waitAndJoinThread();
      }
    }
    if (isLoopThread()) {
      thread_.detach();
    }
  } catch (...) {
    try {
      thread_.detach();
    } catch (...) {
      logException(std::current_exception(), "Runner::tryDetach()");
    }
  }
}

}  // namespace qvn::threading::detail
