#pragma once

#include <type_traits>
#include <utility>

#include <kj/async.h>

#include "foundation/utils/exception_or.hpp"

namespace qvn::kj_asio {

template <class T>
class Hopefully;

namespace detail {

// The value type of what a continuation returns: U for a plain U and for a
// Hopefully<U>.
template <class R>
struct HopefullyValue {
  using Type = R;
};
template <class U>
struct HopefullyValue<Hopefully<U>> {
  using Type = U;
};

template <class F, class T>
struct ContinuationResult {
  using Type = std::invoke_result_t<F&, T&&>;
};
template <class F>
struct ContinuationResult<F, void> {
  using Type = std::invoke_result_t<F&>;
};

// Calls f with the value of result (nothing for void) and wraps what f gives.
template <class U, class T, class F>
kj::Promise<utils::ts::ExceptionOr<U>> callWithValue(F& f, utils::ts::ExceptionOr<T>&& result) {
  using R = typename ContinuationResult<F, T>::Type;
  auto call = [&]() -> decltype(auto) {
    if constexpr (std::is_void_v<T>) {
      result.get();
      return f();
    } else {
      return f(std::move(result).get());
    }
  };
  if constexpr (std::is_same_v<R, Hopefully<U>>) {
    return call();
  } else if constexpr (std::is_void_v<R>) {
    call();
    return utils::ts::ExceptionOr<void>();
  } else {
    return utils::ts::ExceptionOr<U>(call());
  }
}

}  // namespace detail

// The promise of an asynchronous result. An expected failure (a library
// exception) travels inside the ExceptionOr that it resolves to; a broken
// promise is a failure of the event loop or of RPC itself. Continuations keep
// the two apart: they see the value, pass a held exception on untouched, and
// leave a broken promise broken. Used on the thread of its event loop.
template <class T>
class Hopefully : public kj::Promise<utils::ts::ExceptionOr<T>> {
 public:
  using ValueType = T;
  using Result = utils::ts::ExceptionOr<T>;
  using Promise = kj::Promise<Result>;

  Hopefully(Promise promise) : Promise(kj::mv(promise)) {}
  // Already resolved with a finished result.
  Hopefully(Result result) : Promise(kj::mv(result)) {}
  // Resolves with whatever the inner promise resolves with.
  Hopefully(kj::Promise<Hopefully<T>> nested)
      : Promise(nested.then([](Hopefully<T>&& inner) -> Promise { return kj::mv(inner); })) {}

  static Hopefully fromResult(Result result) { return Hopefully(kj::mv(result)); }

  // f(value) when a value arrives; f may return a plain U or a Hopefully<U>.
  // What f throws becomes the held exception of the result; a held exception
  // passes by f.
  template <class F>
  auto ifOk(F&& f) && {
    using R = typename detail::ContinuationResult<std::decay_t<F>, T>::Type;
    using U = typename detail::HopefullyValue<R>::Type;
    using Next = utils::ts::ExceptionOr<U>;
    return Hopefully<U>(this->then(
        [f = std::forward<F>(f)](Result&& result) mutable -> kj::Promise<Next> {
          if (std::exception_ptr held = result.exception()) {
            return Next(kj::mv(held));
          }
          try {
            return detail::callWithValue<U, T>(f, kj::mv(result));
          } catch (...) {
            return Next::fromCurrentException();
          }
        }));
  }

  // Drops the value, keeps a held exception.
  Hopefully<void> ignoreResult() && {
    if constexpr (std::is_void_v<T>) {
      return kj::mv(*this);
    } else {
      return kj::mv(*this).ifOk([](T&&) {});
    }
  }

  // Hands the finished result to the handler, which deals with a held
  // exception; a broken promise stays broken.
  template <class H>
  kj::Promise<void> catch_(H&& handler) && {
    static_assert(std::is_void_v<T>, "catch_ is for results without a value");
    return this->then([handler = std::forward<H>(handler)](Result&& result) mutable {
      return handler(kj::mv(result));
    });
  }
};

}  // namespace qvn::kj_asio
