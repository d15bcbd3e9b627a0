#pragma once

#include <cstdint>

#include "nodedata/core_vector_data.hpp"

namespace qvn {

// Fills the target with a byte copy of count elements of the caller's
// buffer (which need not be aligned), read as the element type code of
// QVVectorElementType_enum. Text (code 6) becomes unsigned 8-bit elements.
// An unknown code throws as elementTypeError before anything is read; the
// buffer must hold count elements.
void vectorFromTypedBuffer(CoreVectorData& target, const void* data, int elementType,
                           std::uint64_t count);

}  // namespace qvn
