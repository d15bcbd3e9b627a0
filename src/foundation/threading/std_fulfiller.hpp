#pragma once

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include "foundation/utils/exception_or.hpp"
#include "foundation/utils/fulfiller_impl.hpp"

namespace qvn::threading {

// A one-shot hand-over to a thread waiting on a std::future. A rejection
// travels as the exception state of the result, never as an exception of the
// promise; destroying the fulfiller unused leaves the standard broken-promise
// error for the reader.
template <class T>
class StdFulfiller : public utils::FulfillerImpl<T> {
 public:
  using Result = std::unique_ptr<utils::ts::ExceptionOr<T>>;

  std::future<Result> getFuture() { return promise_.get_future(); }

  void fulfill(T value) override {
    promise_.set_value(std::make_unique<utils::ts::ExceptionOr<T>>(std::move(value)));
  }
  void reject(std::exception_ptr exception) override {
    promise_.set_value(std::make_unique<utils::ts::ExceptionOr<T>>(std::move(exception)));
  }

 private:
  std::promise<Result> promise_;
};

}  // namespace qvn::threading
