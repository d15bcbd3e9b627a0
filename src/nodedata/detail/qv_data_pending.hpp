#pragma once

// Slots of qvData<T> whose behaviour has not arrived yet. Until it does,
// each refuses the call with a clear error instead of doing something partial.

#include <string>

#include "foundation/exception.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn {
namespace detail {

[[noreturn]] inline void refuseMissingOperation(const char* operation) {
  BOOST_THROW_EXCEPTION(QVAPIException(
      "Node operation '" + std::string(operation) + "' is not supported.", result::notSupported));
}

}  // namespace detail

template <class T>
void qvData<T>::appendData(const QVEvent&) {
  detail::refuseMissingOperation("appendData");
}

}  // namespace qvn
