#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <kj/async.h>

#include "foundation/exception.hpp"
#include "foundation/kj_asio/detail/type_erased_executor.hpp"
#include "foundation/kj_asio/hopefully.hpp"
#include "foundation/utils/clonable.hpp"
#include "foundation/utils/exception_or.hpp"

namespace qvn::kj_asio {

// Holds one executor of any kind; copies clone it. A moved-from holder
// refuses every use with Exception.
class AnyExecutor {
 public:
  explicit AnyExecutor(std::unique_ptr<detail::TypeErasedExecutor> executor)
      : executor_(std::move(executor)) {}
  AnyExecutor(const AnyExecutor& other) { utils::cloneInto(executor_, other.executor_); }
  AnyExecutor& operator=(const AnyExecutor& other) {
    utils::cloneInto(executor_, other.executor_);
    return *this;
  }
  AnyExecutor(AnyExecutor&&) = default;
  AnyExecutor& operator=(AnyExecutor&&) = default;

  IoProvider& getIoProvider() { return executor().getIoProvider(); }
  // False where work can never run and is refused (see the executors).
  bool acceptsWork() { return executor().acceptsWork(); }

  // Runs the function where the executor runs work and returns once it has
  // run; its failure is raised again here.
  void executeSync(kj::Function<void()> function) { executor().executeSync(kj::mv(function)); }

  // Runs f, which returns a Hopefully<T>, where the executor runs work, waits
  // for its result and returns the value or rethrows the failure it carries.
  template <class F>
  auto execute(F&& f) -> typename decltype(f())::ValueType {
    using T = typename decltype(f())::ValueType;
    std::optional<utils::ts::ExceptionOr<T>> result;
    executor().executeAndWait([&f, &result]() -> kj::Promise<void> {
      return f().then([&result](utils::ts::ExceptionOr<T>&& outcome) {
        result.emplace(std::move(outcome));
      });
    });
    if constexpr (std::is_void_v<T>) {
      result.value().get();
    } else {
      return std::move(result.value()).get();
    }
  }

 private:
  detail::TypeErasedExecutor& executor() {
    if (!executor_) {
      BOOST_THROW_EXCEPTION(
          Exception("The executor was moved from: it has nothing to run work on."));
    }
    return *executor_;
  }

  std::unique_ptr<detail::TypeErasedExecutor> executor_;
};

}  // namespace qvn::kj_asio
