#pragma once

#include <deque>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include <kj/async.h>

#include "foundation/exception_text.hpp"
#include "foundation/kj_asio/detail/not_produced.hpp"

namespace qvn::kj_asio {

// A value that one thread produces and other threads await as kj promises.
// Every operation may be called from any thread; a promise from get belongs to
// the calling thread's kj loop, which must exist. Waiters are served in the
// order they asked; those still waiting when the value is destroyed fail with
// "Awaited value will not be produced.".
template <class T>
class CrossThreadValue {
 public:
  CrossThreadValue() = default;
  ~CrossThreadValue() noexcept;
  CrossThreadValue(const CrossThreadValue&) = delete;
  CrossThreadValue& operator=(const CrossThreadValue&) = delete;

  // Resolves with the value, or fails with the exception, once either is set.
  kj::Promise<T> get();
  // Replaces an earlier value and resolves every waiter with a copy; ignored
  // once an exception is set.
  void set(T value);
  // The failure for every waiter and every later get; replaces a value.
  void setException(kj::Exception exception);

 private:
  enum Index { kPending, kValue, kFailure };

  // Settles the waiters from the oldest on, each removed before it is settled.
  template <class F>
  void drainWaiters(F&& settle) {
    while (!waiters_.empty()) {
      auto waiter = kj::mv(waiters_.front());
      waiters_.pop_front();
      settle(*waiter);
    }
  }

  std::variant<std::monostate, T, kj::Exception> state_;
  std::deque<kj::Own<kj::CrossThreadPromiseFulfiller<T>>> waiters_;
  std::mutex mutex_;
};

template <class T>
CrossThreadValue<T>::~CrossThreadValue() noexcept {
  try {
    std::lock_guard lock(mutex_);
    drainWaiters([](auto& waiter) { waiter.reject(detail::notProduced(__FILE__, __LINE__)); });
  } catch (...) {
    logException(std::current_exception(), "CrossThreadValue dtor");
  }
}

template <class T>
kj::Promise<T> CrossThreadValue<T>::get() {
  std::lock_guard lock(mutex_);
  switch (state_.index()) {
    case kPending: {
      auto paf = kj::newPromiseAndCrossThreadFulfiller<T>();
      waiters_.push_back(kj::mv(paf.fulfiller));
      return kj::mv(paf.promise);
    }
    case kValue:
      return T(std::get<kValue>(state_));
    case kFailure:
      return kj::cp(std::get<kFailure>(state_));
    default:
      throw std::bad_variant_access();
  }
}

template <class T>
void CrossThreadValue<T>::set(T value) {
  std::lock_guard lock(mutex_);
  if (state_.index() == kFailure) {
    return;
  }
  state_.template emplace<kValue>(kj::mv(value));
  drainWaiters([this](auto& waiter) { waiter.fulfill(T(std::get<kValue>(state_))); });
}

template <class T>
void CrossThreadValue<T>::setException(kj::Exception exception) {
  std::lock_guard lock(mutex_);
  state_.template emplace<kFailure>(kj::mv(exception));
  drainWaiters([this](auto& waiter) { waiter.reject(kj::cp(std::get<kFailure>(state_))); });
}

}  // namespace qvn::kj_asio
