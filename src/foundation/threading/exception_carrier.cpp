/*
 * Passes exceptions between threads through a bounded queue, with one mutex guarding both the
 * queue and the closed flag.
 */
#include "foundation/threading/exception_carrier.hpp"

namespace qvn::threading {

ExceptionCarrier::ExceptionCarrier(std::uint64_t maxCount) : maxCount_(maxCount) {}

void ExceptionCarrier::handleException(const std::exception_ptr& exception) {
  std::lock_guard lock(mutex_);
  // The newest exception is the one dropped, so the earliest failures survive; a maxCount of 0
  // stores nothing.
  if (exception == nullptr || closed_ || pending_.size() >= maxCount_) {
    return;
  }
  pending_.push_back(exception);
}

std::exception_ptr ExceptionCarrier::takePending() {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) {
    return nullptr;
  }
  std::exception_ptr front = std::move(pending_.front());
  pending_.pop_front();
  return front;
}

void ExceptionCarrier::rethrowPending() {
  // takePending has released the mutex by now, so the rethrow happens unlocked.
  if (std::exception_ptr pending = takePending()) {
    std::rethrow_exception(pending);
  }
}

void ExceptionCarrier::reopen() {
  std::lock_guard lock(mutex_);
  closed_ = false;
  pending_.clear();
}

void ExceptionCarrier::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
}

}  // namespace qvn::threading
