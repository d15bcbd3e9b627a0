#pragma once

#include "connection_factory/connection_makers.hpp"

namespace qvn {

// The makers of the connections this library speaks. A protocol whose
// client is not part of the build has a maker that throws an
// ApiConnectionException naming the protocol, so that a fallback to it
// fails with a clear error.
ConnectionMakers libraryConnectionMakers();

}  // namespace qvn
