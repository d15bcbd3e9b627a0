#pragma once

#include <exception>
#include <utility>
#include <variant>

namespace qvn::utils::ts {

namespace detail {
// Rethrows e; a null pointer becomes an Exception, never undefined behaviour.
[[noreturn]] void rethrowStored(const std::exception_ptr& e);
// The exception being handled, or an Exception saying that none is. A thrown
// kj exception is held as a copy, which any thread may let go.
std::exception_ptr currentOrNoActiveException();
}  // namespace detail

// The outcome of an operation: its value or the exception it raised. Results
// travel between threads and through promises in this form, so that a failure
// arrives as data and is rethrown only where the result is read. A plain value:
// moved or copied with whatever carries it, never shared while being written.
template <class T>
class ExceptionOr {
 public:
  ExceptionOr(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  ExceptionOr(std::exception_ptr exception) : state_(std::in_place_index<1>, std::move(exception)) {}

  // The value; rethrows the stored exception with its own type;
  // std::bad_variant_access when an interrupted assignment left it empty.
  T& get() & {
    rethrowIfException();
    return std::get<0>(state_);
  }
  const T& get() const& {
    rethrowIfException();
    return std::get<0>(state_);
  }
  T get() && {
    rethrowIfException();
    return std::get<0>(std::move(state_));
  }

  static ExceptionOr fromCurrentException() { return ExceptionOr(detail::currentOrNoActiveException()); }

  // The held exception; null when a value is held.
  std::exception_ptr exception() const noexcept {
    return state_.index() == 1 ? std::get<1>(state_) : nullptr;
  }

 private:
  void rethrowIfException() const {
    if (state_.index() == 1) {
      detail::rethrowStored(std::get<1>(state_));
    }
  }

  std::variant<T, std::exception_ptr> state_;
};

// The outcome of an operation without a value.
template <>
class ExceptionOr<void> {
 public:
  ExceptionOr() = default;
  ExceptionOr(std::exception_ptr exception) : state_(std::in_place_index<1>, std::move(exception)) {}

  // Returns on success; rethrows the stored exception.
  void get() const {
    if (state_.index() == 1) {
      detail::rethrowStored(std::get<1>(state_));
    }
    (void)std::get<0>(state_);
  }

  static ExceptionOr fromCurrentException() { return ExceptionOr(detail::currentOrNoActiveException()); }

  // The held exception; null on success.
  std::exception_ptr exception() const noexcept {
    return state_.index() == 1 ? std::get<1>(state_) : nullptr;
  }

 private:
  std::variant<std::monostate, std::exception_ptr> state_;
};

// Runs f and returns its outcome; nothing that f throws leaves this function.
template <class F>
ExceptionOr<void> captureExceptions(F&& f) noexcept {
  try {
    std::forward<F>(f)();
    return {};
  } catch (...) {
    return ExceptionOr<void>::fromCurrentException();
  }
}

}  // namespace qvn::utils::ts
