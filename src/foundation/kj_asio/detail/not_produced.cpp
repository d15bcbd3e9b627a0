/*
 * Builds the kj exception around a heap string, so that it owns its text.
 */
#include "foundation/kj_asio/detail/not_produced.hpp"

#include <kj/string.h>

namespace qvn::kj_asio::detail {

kj::Exception notProduced(const char* file, int line) {
  return kj::Exception(kj::Exception::Type::FAILED, file, line,
                       kj::heapString("Awaited value will not be produced."));
}

}  // namespace qvn::kj_asio::detail
