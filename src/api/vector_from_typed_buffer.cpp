/*
 * Converts a raw buffer and a runtime element code into typed vector data. The code selects a C++
 * element type, a template copies the bytes into a vector of that type, and the result is assigned
 * to the target last, so an unknown code leaves the target as it was.
 */
#include "api/vector_from_typed_buffer.hpp"

#include <complex>
#include <cstring>
#include <vector>

#include "paths/vector_element_type.hpp"

namespace qvn {
namespace {

template <class T>
CoreVectorData copyElements(const void* data, std::uint64_t count) {
  std::vector<T> elements(count);
  // With a count of 0 the pointer is not touched, so it may be null.
  if (count != 0) {
    // Copying bytes avoids reading through a misaligned typed pointer.
    std::memcpy(elements.data(), data, count * sizeof(T));
  }
  return CoreVectorData(elements);
}

CoreVectorData typedVector(const void* data, int elementType, std::uint64_t count) {
  switch (elementType) {
    case QV_VECTOR_ELEMENT_TYPE_UINT8:
    // Text is copied by count alone; no terminator is looked for or added.
    case QV_VECTOR_ELEMENT_TYPE_ASCIIZ:
      return copyElements<std::uint8_t>(data, count);
    case QV_VECTOR_ELEMENT_TYPE_UINT16:
      return copyElements<std::uint16_t>(data, count);
    case QV_VECTOR_ELEMENT_TYPE_UINT32:
      return copyElements<std::uint32_t>(data, count);
    case QV_VECTOR_ELEMENT_TYPE_UINT64:
      return copyElements<std::uint64_t>(data, count);
    case QV_VECTOR_ELEMENT_TYPE_FLOAT:
      return copyElements<float>(data, count);
    case QV_VECTOR_ELEMENT_TYPE_DOUBLE:
      return copyElements<double>(data, count);
    case QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT:
      // The count is in complex elements, not in their parts: 3 elements of two 4-byte floats copy
      // 24 bytes.
      return copyElements<std::complex<float>>(data, count);
    case QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE:
      return copyElements<std::complex<double>>(data, count);
    default:
      elementTypeError(elementType);
  }
}

}  // namespace

void vectorFromTypedBuffer(CoreVectorData& target, const void* data, int elementType,
                           std::uint64_t count) {
  target = typedVector(data, elementType, count);
}

}  // namespace qvn
