#pragma once

#include <string_view>

#include "tracing/call_span.hpp"

namespace qvn::python {

using tracing::python::CallSpan;

// The span of one qvDAQServer call, named as Python shows the method; an
// empty name opens none. Opened while the interpreter lock is held, it must
// also be closed under it, on the same thread.
inline CallSpan callSpan(std::string_view name) {
  return name.empty() ? CallSpan() : tracing::python::startCallSpan("qvn.core", name);
}

}  // namespace qvn::python
