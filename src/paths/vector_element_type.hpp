#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// QVVectorElementType_enum: the element types of vector node values; the
// codes are part of the C interface and of the wire protocols.
#include "qvn/qv_types.h"

// Codes are taken wide enough for signed and unsigned 32-bit values, which
// keep their value in the texts.
namespace qvn {

// Bytes of one element of the type; 0 for any other code.
std::size_t elementTypeSize(std::int64_t elementType);

// Bytes of one element of the type; any other code throws as elementTypeError.
std::size_t checkedElementTypeSize(std::int64_t elementType);

// Throws QVTypeMismatchException "Unknown vector element type <code>".
[[noreturn]] void elementTypeError(std::int64_t elementType);

// The name of the type ("uint8", ..., "complex_double"); for any other code
// what the fallback returns for it.
std::string elementTypeToString(std::int64_t elementType,
                                const std::function<std::string(std::int64_t)>& fallback);

// The fallback for callers without a sensible text: throws Exception
// "Unsupported QVVectorElementType_enum value <code> found while converting
// to text".
[[noreturn]] std::string failWithException(std::int64_t elementType);

// The type whose name is exactly the text (case-sensitive, no trimming);
// throws Exception for any other text.
QVVectorElementType_enum stringToElementType(const std::string& text);

}  // namespace qvn
