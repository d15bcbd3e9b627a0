/*
 * Turns an element type code into its size in bytes through a table lookup, with 0 as the answer
 * for an unknown code and an exception in the checked variant.
 */
#include "paths/vector_element_type.hpp"

#include <iterator>
#include <string>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

// Indexed by element type code.
constexpr std::size_t kElementSizes[] = {1, 2, 4, 8, 4, 8, 1, 8, 16};

}  // namespace

std::size_t elementTypeSize(std::int64_t elementType) {
  // Both bounds matter because the code is signed: 8 gives 16, while -1 and 9 give 0.
  return elementType >= 0 && elementType < std::int64_t{std::size(kElementSizes)}
             ? kElementSizes[elementType]
             : 0;
}

std::size_t checkedElementTypeSize(std::int64_t elementType) {
  const std::size_t size = elementTypeSize(elementType);
  if (size == 0) {
    BOOST_THROW_EXCEPTION(
        QVTypeMismatchException("Unknown vector element type " + std::to_string(elementType)));
  }
  return size;
}

}  // namespace qvn
