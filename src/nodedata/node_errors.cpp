/*
 * Raises the node errors out of line, so that callers need the declarations only and not the
 * exception header.
 */
#include "nodedata/node_errors.hpp"

#include <string>

#include "foundation/exception.hpp"

namespace qvn {

void throwExceptionIllegalIndex(std::uint64_t index) {
  BOOST_THROW_EXCEPTION(QVAPIException("Illegal signal index " + std::to_string(index) + "."));
}

void throwLastDataChunkNotFound() {
  BOOST_THROW_EXCEPTION(QVAPIException("Accessing last data chunk on empty data."));
}

}  // namespace qvn
