#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "save/mat/mat_base.hpp"
#include "save/mat/mat_elements.hpp"

// The matrices (miMATRIX elements) the writer builds. Every constructor
// appends flags, dimensions and name first, so the name is always child 2.
// Row and column counts above 2147483647 are refused at construction with
// QVAPIException naming the element; nothing is ever wrapped.

namespace qvn {

// Renames child 2, which must be a MATName.
void renameMatrix(MATBase& matrix, const std::string& name);

// A numeric matrix of one of the ten element types, real or complex.
template <class T>
class MATArray : public MATBase {
 public:
  // The data form: rows x cols values of class `classCode`, taken over. The
  // shape must match the number of values.
  MATArray(const std::string& name, std::uint64_t rows, std::uint64_t cols, std::uint32_t classCode,
           std::vector<T>&& data);
  // The complex form: both vectors are swapped in, so the caller's come back
  // empty; an empty imaginary vector makes a real matrix, any other must have
  // the real vector's length.
  MATArray(const std::string& name, std::uint64_t rows, std::uint64_t cols, std::uint32_t classCode,
           std::vector<T>& real, std::vector<T>& imag);
  // The 1 x 1 scalars of uint8 and uint32, held in the small data element form.
  template <class U = T, std::enable_if_t<std::is_same_v<U, std::uint8_t> ||
                                              std::is_same_v<U, std::uint32_t>,
                                          int> = 0>
  MATArray(const std::string& name, U value);
  // The empty matrix: 0 x 0 of class uint8 with an empty name.
  MATArray();
  // The reader's start: a copy of the flags only.
  explicit MATArray(const MATFlags& flags);

  std::size_t byteSize() const override;
  void serialize(std::ostream& out) const override;
  // Reads dimensions, name and data after the flags. A part must hold exactly
  // rows x cols values of the class's type; doubles may be stored in a
  // smaller type of the stored-type table.
  void deserialize(MATInput& in) override;
  void updateName(const std::string& name) override { renameMatrix(*this, name); }

  // Completes a matrix whose realData and imagData are set: appends flags,
  // dimensions and name and derives tags and byte counts from the class. Throws
  // Exception "Not supported data type for matrix." for a class without
  // numeric data, and QVAPIException for a class whose value size is not that
  // of T or a shape that does not match the data.
  void assignMatrixData(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                        std::uint32_t classCode);

  bool complex = false;
  MATTag realTag;
  MATTag imagTag;
  std::vector<T> realData;
  std::vector<T> imagData;
  std::size_t realBytes = 0;
  std::size_t imagBytes = 0;
  std::size_t realPadding = 0;
  std::size_t imagPadding = 0;
  // All-zero double parts are written as one zero byte per value (miUINT8).
  bool realAsZeros = false;
  bool imagAsZeros = false;

 private:
  void makeScalar(const std::string& name, std::uint32_t classCode, std::uint32_t type,
                  std::uint32_t size, std::uint32_t value);
};

template <class T>
template <class U,
          std::enable_if_t<std::is_same_v<U, std::uint8_t> || std::is_same_v<U, std::uint32_t>, int>>
MATArray<T>::MATArray(const std::string& name, U value) : MATBase(MATTag{mat::miMATRIX}) {
  if constexpr (std::is_same_v<U, std::uint8_t>) {
    makeScalar(name, mat::mxUINT8_CLASS, mat::miUINT8, 1, value);
  } else {
    makeScalar(name, mat::mxUINT32_CLASS, mat::miUINT32, 4, value);
  }
}

extern template class MATArray<std::int8_t>;
extern template class MATArray<std::uint8_t>;
extern template class MATArray<std::int16_t>;
extern template class MATArray<std::uint16_t>;
extern template class MATArray<std::int32_t>;
extern template class MATArray<std::uint32_t>;
extern template class MATArray<float>;
extern template class MATArray<double>;
extern template class MATArray<std::int64_t>;
extern template class MATArray<std::uint64_t>;

// A numeric matrix that holds no values: it reads them from where they live
// (the records of a node) while it is written, a block at a time through one
// buffer, or leaves them to a deferring sink, so that a long column is never
// copied whole. The file holds the
// same bytes as for a MATArray<T> of those values. Derived classes keep their
// source alive and unchanged until the matrix is written, and call `assign`
// once it is set.
template <class T>
class MATGatheredArray : public MATBase, public MATValueSource {
 public:
  std::size_t byteSize() const override;
  std::size_t valueBytes() const override { return sizeof(T); }
  void gatherValues(bool imag, std::size_t first, std::size_t count, void* out) const override {
    gather(imag, first, count, static_cast<T*>(out));
  }
  void serialize(std::ostream& out) const override;
  void updateName(const std::string& name) override { renameMatrix(*this, name); }

 protected:
  MATGatheredArray() : MATBase(MATTag{mat::miMATRIX}) {}
  // Fixes shape, class and the parts' tags (reading the values of double
  // parts to find all-zero ones); refuses what MATArray refuses.
  void assign(const std::string& name, std::uint64_t rows, std::uint64_t cols,
              std::uint32_t classCode, bool complex);
  // Values [first, first + count) of the real or imaginary part, column by
  // column.
  virtual void gather(bool imag, std::size_t first, std::size_t count, T* out) const = 0;

 private:
  struct Part {
    MATTag tag;
    std::size_t bytes = 0;
    std::size_t padding = 0;
    bool asZeros = false;
  };
  bool allZero(bool imag) const;
  void writePart(std::ostream& out, bool imag, const Part& part) const;

  std::size_t count_ = 0;
  bool complex_ = false;
  Part real_;
  Part imag_;
};

extern template class MATGatheredArray<std::int32_t>;
extern template class MATGatheredArray<std::uint32_t>;
extern template class MATGatheredArray<double>;
extern template class MATGatheredArray<std::int64_t>;
extern template class MATGatheredArray<std::uint64_t>;

// The empty 0 x 0 uint8 matrix with an empty name.
MATElement makeEmptyMatrix();

template <class T>
class MATLogicArray;

// A logical scalar: class uint8 with the logical flag, the value held in the
// small data element form.
template <>
class MATLogicArray<bool> : public MATBase {
 public:
  MATLogicArray(const std::string& name, bool value);

  std::size_t byteSize() const override { return 8 + dataBytes + padding; }
  void serialize(std::ostream& out) const override;
  void updateName(const std::string& name) override { renameMatrix(*this, name); }

  MATTag dataTag;
  std::vector<std::uint8_t> data;
  std::size_t dataBytes = 0;
  std::size_t padding = 0;
};

// A character row vector of UTF-16 code units converted from UTF-8 text;
// bytes that are not valid UTF-8 become U+FFFD, so text never fails a save.
class MATString : public MATBase {
 public:
  MATString(const std::string& name, const std::string& text);
  // The reader's start: flags of class char only.
  MATString();

  std::size_t byteSize() const override { return 8 + dataBytes + padding; }
  void serialize(std::ostream& out) const override;
  // Reads dimensions, name and characters stored as UTF-16 units (miUINT16,
  // miUTF16), as miUTF8, or as bytes (miINT8, miUINT8).
  void deserialize(MATInput& in) override;
  void updateName(const std::string& name) override { renameMatrix(*this, name); }

  MATTag dataTag;
  std::vector<std::uint16_t> data;
  std::size_t dataBytes = 0;
  std::size_t padding = 0;
};

// A cell matrix; every cell starts as one shared empty matrix.
class MATCell : public MATBase {
 public:
  MATCell(const std::string& name, std::uint64_t rows, std::uint64_t cols);
  explicit MATCell(const MATFlags& flags);

  std::size_t byteSize() const override { return 0; }
  void serialize(std::ostream& out) const override;
  void deserialize(MATInput& in) override;
  void updateName(const std::string& name) override { renameMatrix(*this, name); }

  // Replaces cell `index` (column-major); the element keeps its own name.
  // Throws std::out_of_range past the last cell.
  void setCell(std::size_t index, MATElement element);

  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t firstElement = 1;
};

// A struct matrix; every field value starts as one shared empty matrix. The
// value of field k of struct element e is child firstField + e * fieldCount + k.
class MATStruct : public MATBase {
 public:
  MATStruct(const std::string& name, std::uint64_t rows, std::uint64_t cols,
            std::vector<std::string> fieldNames);
  MATStruct(const std::string& name, std::uint64_t rows, std::uint64_t cols, std::size_t fieldCount,
            const char* const* fieldNames);
  explicit MATStruct(const MATFlags& flags);

  std::size_t byteSize() const override { return 0; }
  void serialize(std::ostream& out) const override;
  // Reads dimensions, name, field names and the values, element by element.
  void deserialize(MATInput& in) override;
  // A 1 x 1 struct (or one with a dimension 0) writes only its field values,
  // which so become the file's variables.
  void serializeTopLevel(std::ostream& out) const override;
  void updateName(const std::string& name) override { renameMatrix(*this, name); }

  // Stores the element as field k of struct element (row, col) and renames it
  // to field name k. Throws std::out_of_range for a position or field past the
  // end.
  void setField(std::size_t row, std::size_t col, std::size_t k, MATElement element);

  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t fieldCount = 0;
  std::size_t firstField = 1;
  std::vector<std::string> fieldNames;
};

}  // namespace qvn
