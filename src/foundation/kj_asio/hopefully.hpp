#pragma once

#include <utility>

#include <kj/async.h>

#include "foundation/utils/exception_or.hpp"

namespace qvn::kj_asio {

// The promise of an asynchronous result: a failure travels inside the
// ExceptionOr that it resolves to, not as a broken promise.
template <class T>
class Hopefully : public kj::Promise<utils::ts::ExceptionOr<T>> {
 public:
  using ValueType = T;
  using Promise = kj::Promise<utils::ts::ExceptionOr<T>>;

  Hopefully(Promise promise) : Promise(kj::mv(promise)) {}
  // Already resolved with a finished result.
  Hopefully(utils::ts::ExceptionOr<T> result) : Promise(kj::mv(result)) {}
};

}  // namespace qvn::kj_asio
