#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "save/mat/mat_base.hpp"
#include "save/mat/mat_input.hpp"

// The sub-elements of a matrix: array flags, dimensions, array name, and the
// field name length and field names of a struct.

namespace qvn {

class MATFlags : public MATBase {
 public:
  // `classWord`: class code in bits 0-7, ORed with the complex, global and
  // logical bits of mat::.
  explicit MATFlags(std::uint32_t classWord);

  std::size_t byteSize() const override { return 8; }
  void serialize(std::ostream& out) const override;
  void deserialize(MATInput& in) override;

  std::uint32_t classCode() const { return arrayClass & 0xFFu; }

  std::uint32_t arrayClass;
  std::uint32_t reserved = 0;
  bool complex;
  bool global;
  bool logical;
};

class MATDimension : public MATBase {
 public:
  MATDimension(std::int32_t rows, std::int32_t cols);

  std::size_t byteSize() const override { return 8; }
  void serialize(std::ostream& out) const override;
  // Refuses other than two dimensions and negative counts.
  void deserialize(MATInput& in) override;

  std::int32_t rows;
  std::int32_t cols;
};

// An array name; every '.' becomes '_'. An empty name is written as its tag
// alone.
class MATName : public MATBase {
 public:
  explicit MATName(std::string name);

  std::size_t byteSize() const override { return name.size(); }
  void serialize(std::ostream& out) const override;
  void deserialize(MATInput& in) override;
  void updateName(const std::string& newName) override;

  std::string name;
  std::size_t padding;
};

// Length of the longest field name plus one, in the small data element form.
// Written as miINT32: some readers refuse a struct whose length is miUINT32.
class MATFieldNameLength : public MATBase {
 public:
  explicit MATFieldNameLength(std::uint32_t length);

  std::size_t byteSize() const override { return 0; }
  void serialize(std::ostream& out) const override;
  // Refuses a length of 0.
  void deserialize(MATInput& in) override;

  std::uint32_t length;
};

// The field names of a struct, each NUL-padded (or cut) to fieldNameLength.
class MATFieldNames : public MATBase {
 public:
  MATFieldNames(std::size_t fieldNameLength, std::vector<std::string> names);

  std::size_t byteSize() const override { return names.size() * fieldNameLength; }
  void serialize(std::ostream& out) const override;
  // Reads names of fieldNameLength bytes each; a name ends at its first NUL
  // or at the end of its slot.
  void deserialize(MATInput& in) override;

  std::vector<std::string> names;
  std::size_t fieldNameLength;
  std::size_t padding;
};

// A numeric data element as the reader finds it; the writer never builds one.
template <class T>
class MATNumeric : public MATBase {
 public:
  explicit MATNumeric(MATTag tag) : MATBase(tag) {}

  std::size_t byteSize() const override { return dataBytes; }
  void serialize(std::ostream& out) const override;
  void deserialize(MATInput& in) override;
  // The values of the data element whose tag is already in `tag`.
  void readData(MATInput& in);

  std::vector<T> data;
  std::size_t dataBytes = 0;
  std::size_t padding = 0;
};

extern template class MATNumeric<std::int8_t>;
extern template class MATNumeric<std::uint8_t>;
extern template class MATNumeric<std::int16_t>;
extern template class MATNumeric<std::uint16_t>;
extern template class MATNumeric<std::int32_t>;
extern template class MATNumeric<std::uint32_t>;
extern template class MATNumeric<float>;
extern template class MATNumeric<double>;
extern template class MATNumeric<std::int64_t>;
extern template class MATNumeric<std::uint64_t>;

}  // namespace qvn
