#pragma once

#include "connection_factory/connection_makers.hpp"

namespace qvn {

// The makers of the connections this library speaks: binary messages, Cap'n
// Proto sessions, and brokers whose kernels are made by the first two.
ConnectionMakers libraryConnectionMakers();

}  // namespace qvn
