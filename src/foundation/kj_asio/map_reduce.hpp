#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include <kj/array.h>

#include "foundation/kj_asio/hopefully.hpp"
#include "foundation/kj_asio/join_promises.hpp"

namespace qvn::kj_asio {

// Calls map on every target at once, so that all requests are in flight
// together, then waits for every result. On success reduce gets the values in
// target order; otherwise the first failure in target order is the result and
// further ones are logged as joinPromises does. What map or reduce throws is
// a failure too.
template <class Targets, class Map, class Reduce>
auto mapReduce(Targets&& targets, Map map, Reduce reduce) {
  using Mapped = std::invoke_result_t<Map&, decltype(*std::begin(targets))>;
  using T = typename Mapped::ValueType;
  const auto count = static_cast<std::size_t>(std::distance(std::begin(targets), std::end(targets)));
  auto values = std::make_shared<std::vector<T>>(count);
  auto promises = kj::heapArrayBuilder<kj::Promise<utils::ts::ExceptionOr<void>>>(count);
  std::size_t i = 0;
  for (auto&& target : targets) {
    Hopefully<T> result = [&]() -> Hopefully<T> {
      try {
        return map(target);
      } catch (...) {
        return utils::ts::ExceptionOr<T>::fromCurrentException();
      }
    }();
    promises.add(kj::mv(result).ifOk([values, i](T&& value) { (*values)[i] = std::move(value); }));
    ++i;
  }
  return joinPromises(promises.finish())
      .ifOk([values, reduce = std::move(reduce)]() mutable { return reduce(std::move(*values)); });
}

}  // namespace qvn::kj_asio
