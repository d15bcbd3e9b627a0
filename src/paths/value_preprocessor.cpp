/*
 * Implements the vector record that preprocessors return, and the default preprocessor, which
 * wraps the caller's bytes without a copy. An owning record is filled by append, with reserve as
 * an optional first step.
 */
#include "paths/value_preprocessor.hpp"

#include <string>

#include "foundation/exception.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn {
namespace {

class DefaultValuePreprocessor final : public ValuePreprocessor {
 public:
  DefaultValuePreprocessor() : ValuePreprocessor("DefaultValuePreprocessor") {}

 private:
  PreprocessedVector validate(const std::uint8_t* data, std::uint32_t elementType,
                              std::uint64_t count) const override {
    return PreprocessedVector(data, static_cast<std::int32_t>(elementType), count);
  }
};

}  // namespace

PreprocessedVector::PreprocessedVector(std::int32_t elementType) : elementType_(elementType) {}

PreprocessedVector::PreprocessedVector(const std::uint8_t* external, std::int32_t elementType,
                                       std::uint64_t count)
    : external_(external), refersToCaller_(true), elementType_(elementType), count_(count) {}

void PreprocessedVector::reserve(std::uint64_t n) {
  const std::size_t elementSize = checkedElementTypeSize(elementType_);
  // Dividing avoids overflow in the product: with 8-byte elements and a 64-bit size, 2^61 elements
  // would wrap to 0 bytes.
  if (n > storage_.max_size() / elementSize) {
    BOOST_THROW_EXCEPTION(
        QVAPIException("Vector element count '" + std::to_string(n) + "' is too large."));
  }
  storage_.reserve(n * elementSize);
}

void PreprocessedVector::append(const void* element) {
  const auto* bytes = static_cast<const std::uint8_t*>(element);
  // The count rises only after the insert, so a throw leaves it in step with the stored bytes.
  storage_.insert(storage_.end(), bytes, bytes + checkedElementTypeSize(elementType_));
  ++count_;
}

const std::uint8_t* PreprocessedVector::data() const {
  // The flag decides, not the pointer, so a null caller pointer is handed back as null.
  return refersToCaller_ ? external_ : storage_.data();
}

const ValuePreprocessor& defaultValuePreprocessor() {
  static const DefaultValuePreprocessor instance;
  return instance;
}

}  // namespace qvn
