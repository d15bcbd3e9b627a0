#pragma once

#include <cstddef>
#include <cstdint>

// Element types of vector node values; the codes are part of the C
// interface and of the wire protocols.
enum QVVectorElementType_enum {
  QV_VECTOR_ELEMENT_TYPE_UINT8 = 0,
  QV_VECTOR_ELEMENT_TYPE_UINT16 = 1,
  QV_VECTOR_ELEMENT_TYPE_UINT32 = 2,
  QV_VECTOR_ELEMENT_TYPE_UINT64 = 3,
  QV_VECTOR_ELEMENT_TYPE_FLOAT = 4,
  QV_VECTOR_ELEMENT_TYPE_DOUBLE = 5,
  QV_VECTOR_ELEMENT_TYPE_ASCIIZ = 6,
  QV_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT = 7,
  QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE = 8,
};

namespace qvn {

// Bytes of one element of the type; throws QVTypeMismatchException
// ("Unknown vector element type <code>") for any other code. Wide enough
// for signed and unsigned 32-bit codes, which keep their value in the text.
std::size_t checkedElementTypeSize(std::int64_t elementType);

}  // namespace qvn
