/*
 * Shares one kj I/O context among the callers of getOrCreate on a thread by reference counting.
 * The first call sets it up, later ones add a reference, and the last release tears it down.
 */
#include "foundation/kj_asio/thread_local_execution_context.hpp"

#include "foundation/logging/log_record.hpp"

namespace qvn::kj_asio {
namespace {

// Not an owner: the destructor resets it, so a later getOrCreate builds a new context. References
// must therefore be released on the thread that took them.
thread_local ThreadLocalExecutionContext* tContext = nullptr;

}  // namespace

kj::Own<ThreadLocalExecutionContext> ThreadLocalExecutionContext::getOrCreate() {
  if (tContext != nullptr) {
    logging::LogRecord(logging::trace) << "This thread already has a KJ context. Returning.";
    return kj::addRef(*tContext);
  }
  logging::LogRecord(logging::trace) << "No KJ context in this thread. One will be created";
  auto context = kj::refcounted<ThreadLocalExecutionContext>(kj::setupAsyncIo());
  tContext = context.get();
  return context;
}

ThreadLocalExecutionContext::ThreadLocalExecutionContext(kj::AsyncIoContext io)
    : io_(kj::mv(io)) {}

ThreadLocalExecutionContext::~ThreadLocalExecutionContext() noexcept {
  // Runs while io_ is still whole, as detached promises may use its network or timer.
  io_.waitScope.cancelAllDetached();
  tContext = nullptr;
}

kj::Network& ThreadLocalExecutionContext::getNetwork() { return io_.provider->getNetwork(); }

kj::Timer& ThreadLocalExecutionContext::getTimer() { return io_.provider->getTimer(); }

kj::UnixEventPort& ThreadLocalExecutionContext::getEventPort() { return io_.unixEventPort; }

kj::WaitScope& ThreadLocalExecutionContext::getWaitScope() { return io_.waitScope; }

}  // namespace qvn::kj_asio
