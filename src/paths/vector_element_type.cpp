#include "paths/vector_element_type.hpp"

#include <iterator>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

struct ElementType {
  const char* name;
  std::size_t size;
};

// Indexed by element type code.
constexpr ElementType kElementTypes[] = {
    {"uint8", 1},  {"uint16", 2}, {"uint32", 4},        {"uint64", 8},          {"float", 4},
    {"double", 8}, {"asciiz", 1}, {"complex_float", 8}, {"complex_double", 16},
};

const ElementType* find(std::int64_t elementType) {
  if (elementType < 0 || elementType >= std::int64_t{std::size(kElementTypes)}) {
    return nullptr;
  }
  return &kElementTypes[elementType];
}

}  // namespace

std::size_t elementTypeSize(std::int64_t elementType) {
  const ElementType* type = find(elementType);
  return type != nullptr ? type->size : 0;
}

std::size_t checkedElementTypeSize(std::int64_t elementType) {
  const ElementType* type = find(elementType);
  if (type == nullptr) {
    elementTypeError(elementType);
  }
  return type->size;
}

void elementTypeError(std::int64_t elementType) {
  BOOST_THROW_EXCEPTION(
      QVTypeMismatchException("Unknown vector element type " + std::to_string(elementType)));
}

std::string elementTypeToString(std::int64_t elementType,
                                const std::function<std::string(std::int64_t)>& fallback) {
  const ElementType* type = find(elementType);
  return type != nullptr ? type->name : fallback(elementType);
}

std::string failWithException(std::int64_t elementType) {
  BOOST_THROW_EXCEPTION(Exception("Unsupported QVVectorElementType_enum value " +
                                  std::to_string(elementType) + " found while converting to text"));
}

QVVectorElementType_enum stringToElementType(const std::string& text) {
  for (std::size_t code = 0; code < std::size(kElementTypes); ++code) {
    if (text == kElementTypes[code].name) {
      return static_cast<QVVectorElementType_enum>(code);
    }
  }
  BOOST_THROW_EXCEPTION(
      Exception("Unrecognised text found while converting to QVVectorElementType_enum"));
}

}  // namespace qvn
