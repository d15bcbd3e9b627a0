#pragma once

#include <cstddef>
#include <cstdint>

// QVVectorElementType_enum: the element types of vector node values; the
// codes are part of the C interface and of the wire protocols.
#include "qvn/qv_types.h"

namespace qvn {

// Bytes of one element of the type; 0 for any other code, which callers
// treat as an invalid element type.
std::size_t elementTypeSize(std::int64_t elementType);

// Bytes of one element of the type; throws QVTypeMismatchException
// ("Unknown vector element type <code>") for any other code. Wide enough
// for signed and unsigned 32-bit codes, which keep their value in the text.
std::size_t checkedElementTypeSize(std::int64_t elementType);

}  // namespace qvn
