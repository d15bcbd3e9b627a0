#pragma once

#include <kj/exception.h>

namespace qvn::kj_asio::detail {

// The failure of a waiter whose value will never come: "Awaited value will not
// be produced." (type FAILED), thrown at file and line.
kj::Exception notProduced(const char* file, int line);

}  // namespace qvn::kj_asio::detail
