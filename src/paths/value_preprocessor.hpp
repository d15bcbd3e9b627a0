#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qvn {

// A vector value as a preprocessor hands it on: either a reference to the
// caller's bytes (which must outlive the record) or bytes of its own.
class PreprocessedVector {
 public:
  // Owned storage, empty.
  explicit PreprocessedVector(std::int32_t elementType);
  // Refers to the caller's data.
  PreprocessedVector(const std::uint8_t* external, std::int32_t elementType, std::uint64_t count);

  // Room for n elements of the record's type; throws QVTypeMismatchException
  // for a type code without a size.
  void reserve(std::uint64_t n);
  // Appends one element of the record's type, read from element.
  void append(const void* element);

  const std::uint8_t* data() const;
  std::int32_t elementType() const { return elementType_; }
  std::uint64_t count() const { return count_; }

 private:
  std::vector<std::uint8_t> storage_;
  const std::uint8_t* external_ = nullptr;
  bool refersToCaller_ = false;
  std::int32_t elementType_;
  std::uint64_t count_ = 0;
};

// A named transformation applied to a vector value before it is written;
// node-properties rules name it. Implementations keep no state, so one
// instance may serve several threads at once. Instances live until the
// process ends and are never destroyed through this base.
class ValuePreprocessor {
 public:
  explicit ValuePreprocessor(std::string name) : name_(std::move(name)) {}
  ValuePreprocessor(const ValuePreprocessor&) = delete;
  ValuePreprocessor& operator=(const ValuePreprocessor&) = delete;

  const std::string& name() const { return name_; }
  // Checks and transforms count elements of elementType at data; a refused
  // value is reported by throwing a library exception.
  PreprocessedVector apply(const std::uint8_t* data, std::uint32_t elementType,
                           std::uint64_t count) const {
    return validate(data, elementType, count);
  }

 protected:
  ~ValuePreprocessor() = default;

 private:
  virtual PreprocessedVector validate(const std::uint8_t* data, std::uint32_t elementType,
                                      std::uint64_t count) const = 0;

  std::string name_;
};

// The process-wide "DefaultValuePreprocessor": a record referring to the
// caller's data unchanged, without copying or checking. Never throws.
const ValuePreprocessor& defaultValuePreprocessor();

}  // namespace qvn
