#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Element types of vector node values; the codes are part of the C
// interface and of the wire protocols, the names appear in settings files.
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
