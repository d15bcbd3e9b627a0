/*
 * Builds MAT matrices in memory as lists of child elements and writes them to a stream; numeric
 * arrays can also be read back here. Construction checks the shape, appends flags, dimensions and
 * name as the first three children, then fixes the tags and byte counts that byteSize reports and
 * serialize later writes. Held arrays own their value vectors, gathered arrays pull values from
 * their source at write time, and cells and structs carry their contents as further children.
 * Renaming and the cell and field lookups go by child position, so the header must be appended
 * once and before anything else.
 */
#include "save/mat/mat_matrices.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/unicode.hpp"

namespace qvn {
namespace {

// What assignMatrixData stores for each array class.
struct ClassStorage {
  std::uint32_t classCode;
  std::uint32_t type;
  // In bytes; must equal sizeof(T) of the array that uses the class.
  std::uint32_t valueSize;
};

// Cell and struct classes have no row, so the numeric checks refuse them. The char row describes
// one-byte values; MATString sets its own two-byte miUINT16 tag and does not consult this table.
constexpr std::array<ClassStorage, 11> classStorage{{
    {mat::mxCHAR_CLASS, mat::miINT8, 1},
    {mat::mxDOUBLE_CLASS, mat::miDOUBLE, 8},
    {mat::mxSINGLE_CLASS, mat::miSINGLE, 4},
    {mat::mxINT8_CLASS, mat::miINT8, 1},
    {mat::mxUINT8_CLASS, mat::miUINT8, 1},
    {mat::mxINT16_CLASS, mat::miINT16, 2},
    {mat::mxUINT16_CLASS, mat::miUINT16, 2},
    {mat::mxINT32_CLASS, mat::miINT32, 4},
    {mat::mxUINT32_CLASS, mat::miUINT32, 4},
    {mat::mxINT64_CLASS, mat::miINT64, 8},
    {mat::mxUINT64_CLASS, mat::miUINT64, 8},
}};

// The result points into the constant table, so it stays valid for the whole run. Null means the
// class has no numeric storage, and callers must test for it.
const ClassStorage* findStorage(std::uint32_t classCode) {
  const auto* storage = std::find_if(classStorage.begin(), classStorage.end(),
                                     [&](const ClassStorage& s) { return s.classCode == classCode; });
  return storage == classStorage.end() ? nullptr : storage;
}

std::string shapeText(std::uint64_t rows, std::uint64_t cols) {
  return std::to_string(rows) + " x " + std::to_string(cols);
}

// Both counts are later narrowed to std::int32_t, and this limit keeps that cast lossless. It also
// holds rows * cols below 2^62, so the product fits 64 bits as long as this check runs first. Zero
// is accepted.
void checkShape(const std::string& name, std::uint64_t rows, std::uint64_t cols) {
  if (rows > mat::maxDimension || cols > mat::maxDimension) {
    BOOST_THROW_EXCEPTION(QVAPIException("Shape '" + shapeText(rows, cols) + "' of MAT element '" +
                                         name +
                                         "' exceeds the largest MAT dimension 2147483647."));
  }
}

// The storage of a numeric class whose values are `valueSize` bytes; throws
// for any other class.
const ClassStorage& checkNumericClass(const std::string& name, std::uint32_t classCode,
                                      std::size_t valueSize) {
  const ClassStorage* storage = findStorage(classCode);
  if (storage == nullptr) {
    BOOST_THROW_EXCEPTION(Exception("Not supported data type for matrix."));
  }
  // For example, mxDOUBLE_CLASS with float values finds 8 here against a sizeof of 4 and is
  // refused, because the tag would announce doubles over four-byte data.
  if (storage->valueSize != valueSize) {
    BOOST_THROW_EXCEPTION(QVAPIException(
        "Class code '" + std::to_string(classCode) + "' of MAT element '" + name + "' stores " +
        std::to_string(storage->valueSize) + "-byte values, not the " + std::to_string(valueSize) +
        "-byte values given."));
  }
  return *storage;
}

// A tag's byte count has 32 bits and layoutPart narrows to it without a test of its own, so this
// must run before it. Callers pass the full size, so a part that later shrinks to one byte per
// zero is still measured at sizeof(T) per value.
void checkDataBytes(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                    std::uint64_t bytes) {
  if (bytes > mat::maxElementBytes) {
    BOOST_THROW_EXCEPTION(QVAPIException(
        "MAT element '" + name + "' (" + shapeText(rows, cols) + ") needs " +
        std::to_string(bytes) + " data bytes, more than the 4294967295 a MAT file can describe."));
  }
}

// Tag, byte count and padding of one part of `count` values; all-zero double
// parts are written as one zero byte per value.
void layoutPart(const ClassStorage& storage, std::size_t count, std::size_t valueSize,
                bool asZeros, MATTag& tag, std::size_t& bytes, std::size_t& padding) {
  // Three zero doubles give 3 bytes tagged miUINT8 and 5 bytes of padding up to the 8-byte
  // boundary; three other doubles give 24 bytes tagged miDOUBLE and no padding.
  bytes = count * (asZeros ? 1 : valueSize);
  tag = MATTag{asZeros ? mat::miUINT8 : storage.type, static_cast<std::uint32_t>(bytes)};
  padding = mat::padding(bytes);
}

// Flags, dimensions and name, the first three children of every matrix.
void appendMatrixHeader(MATBase& matrix, const std::string& name, std::uint32_t classWord,
                        std::uint64_t rows, std::uint64_t cols) {
  checkShape(name, rows, cols);
  // The order is fixed: deserialize takes child 0 as the flags and renameMatrix takes child 2 as
  // the name.
  matrix.children.push_back(std::make_shared<MATFlags>(classWord));
  matrix.children.push_back(
      std::make_shared<MATDimension>(static_cast<std::int32_t>(rows), static_cast<std::int32_t>(cols)));
  matrix.children.push_back(std::make_shared<MATName>(name));
}

// In the small form the first word holds the byte size in its upper half and the type code in its
// lower half, so size 4 contributes 0x00040000. The value itself takes the place of the byte
// count, and no payload or padding follows the tag.
MATTag smallTag(std::uint32_t type, std::uint32_t size, std::uint32_t value) {
  return MATTag{(size << 16) | type, value, true, value};
}

template <class T>
void writePart(std::ostream& out, const MATTag& tag, bool asZeros, const std::vector<T>& data,
               std::size_t bytes, std::size_t padding) {
  writeTag(out, tag);
  // The tag has already promised `bytes` bytes, so whatever the vector does not supply is filled
  // with zeros. Three zero doubles hold 0 bytes here and end as 3 + 5 zero bytes; a small-form
  // scalar has bytes and padding 0 and writes nothing after its tag.
  const std::size_t held = asZeros ? 0 : std::min(bytes, data.size() * sizeof(T));
  writeBytes(out, data.data(), held);
  writeZeros(out, bytes - held + padding);
}

// On return `tag` describes the part as stored in the file, while `bytes` is the size of the
// values in memory. The two differ when doubles were stored in a smaller type.
template <class T>
void readPart(MATInput& in, std::uint32_t classCode, std::uint64_t count, MATTag& tag,
              std::vector<T>& data, std::size_t& bytes, std::size_t& padding) {
  tag.deserialize(in);
  if constexpr (std::is_same_v<T, double>) {
    readDoublePart(in, tag, count, data);
    padding = 0;
  } else {
    const ClassStorage* storage = findStorage(classCode);
    if (storage == nullptr || storage->valueSize != sizeof(T)) {
      in.fail("its class code '" + std::to_string(classCode) + "' has no " +
              std::to_string(sizeof(T)) + "-byte values");
    }
    // Must precede the resize and the copy: it ties `count` to the tag's byte count, so the
    // tag.bytes bytes that readPayload copies fit the vector exactly.
    checkPartTag(in, tag, storage->type, sizeof(T), count);
    data.resize(count);
    readPayload(in, tag, data.data());
    // A small-form part lies within its tag and has no padding of its own.
    padding = tag.compressed ? 0 : mat::padding(tag.bytes);
  }
  bytes = count * sizeof(T);
}

// For cells and structs this is the whole output, since their contents are children; the other
// matrices write their data parts after it.
void writeMatrix(std::ostream& out, const MATBase& matrix) {
  writeTag(out, matrix.tag);
  for (const MATElement& child : matrix.children) {
    child->serialize(out);
  }
}

}  // namespace

// A matrix that still has only its flags has no child 2, so `at` throws std::out_of_range. The
// name object is changed in place, so each holder of a shared matrix sees the new name.
void renameMatrix(MATBase& matrix, const std::string& name) {
  auto* child = dynamic_cast<MATName*>(matrix.children.at(2).get());
  if (child == nullptr) {
    BOOST_THROW_EXCEPTION(QVAPIException("Element is not of type MATName."));
  }
  child->updateName(name);
}

template <class T>
MATArray<T>::MATArray(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                      std::uint32_t classCode, std::vector<T>&& data)
    : MATBase(MATTag{mat::miMATRIX}), realData(std::move(data)) {
  assignMatrixData(name, rows, cols, classCode);
}

// The swap comes before the checks, so the caller's vectors are empty even when the shape is then
// refused.
template <class T>
MATArray<T>::MATArray(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                      std::uint32_t classCode, std::vector<T>& real, std::vector<T>& imag)
    : MATBase(MATTag{mat::miMATRIX}) {
  realData.swap(real);
  imagData.swap(imag);
  assignMatrixData(name, rows, cols, classCode);
}

template <class T>
MATArray<T>::MATArray() : MATBase(MATTag{mat::miMATRIX}) {
  appendMatrixHeader(*this, "", mat::mxUINT8_CLASS, 0, 0);
  realTag = MATTag{mat::miUINT8};
  imagTag = MATTag{mat::miUINT8};
}

// Only the flags are appended, because deserialize adds dimensions and name behind them. The
// complex flag is taken over now and later decides whether a second part is read.
template <class T>
MATArray<T>::MATArray(const MATFlags& flags)
    : MATBase(MATTag{mat::miMATRIX}), complex(flags.complex) {
  children.push_back(std::make_shared<MATFlags>(flags));
  realTag = MATTag{mat::miUINT8};
  imagTag = MATTag{mat::miUINT8};
}

// The value lives in realTag alone: realData stays empty and realBytes 0, so byteSize gives 8, the
// tag itself.
template <class T>
void MATArray<T>::makeScalar(const std::string& name, std::uint32_t classCode, std::uint32_t type,
                             std::uint32_t size, std::uint32_t value) {
  appendMatrixHeader(*this, name, classCode, 1, 1);
  realTag = smallTag(type, size, value);
  imagTag = MATTag{mat::miUINT8};
}

// Call it once per matrix, as each call appends another header. The checks come before any child
// is added, so a refused matrix gets no partial header.
template <class T>
void MATArray<T>::assignMatrixData(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                                   std::uint32_t classCode) {
  const ClassStorage& storage = checkNumericClass(name, classCode, sizeof(T));
  checkShape(name, rows, cols);
  if (rows * cols != realData.size()) {
    BOOST_THROW_EXCEPTION(QVAPIException("Shape '" + shapeText(rows, cols) + "' of MAT element '" +
                                         name + "' does not match its " +
                                         std::to_string(realData.size()) + " values."));
  }
  if (!imagData.empty() && imagData.size() != realData.size()) {
    BOOST_THROW_EXCEPTION(QVAPIException(
        "Imaginary part of MAT element '" + name + "' has " + std::to_string(imagData.size()) +
        " values, its real part " + std::to_string(realData.size()) + "."));
  }
  checkDataBytes(name, rows, cols, realData.size() * sizeof(T));
  complex = !imagData.empty();
  appendMatrixHeader(*this, name, classCode | (complex ? mat::complexFlag : 0), rows, cols);
  const auto allZero = [](const std::vector<T>& values) {
    return std::all_of(values.begin(), values.end(), [](T v) { return v == T(0); });
  };
  const auto assignPart = [&](const std::vector<T>& values, MATTag& partTag, std::size_t& bytes,
                              std::size_t& padding, bool& asZeros) {
    // NaN compares unequal to zero and keeps the part in full form, while an empty vector counts
    // as all zero. Only classes stored as miDOUBLE are shrunk; other types keep their own tag even
    // when all values are zero.
    asZeros = storage.type == mat::miDOUBLE && allZero(values);
    layoutPart(storage, values.size(), sizeof(T), asZeros, partTag, bytes, padding);
  };
  assignPart(realData, realTag, realBytes, realPadding, realAsZeros);
  assignPart(imagData, imagTag, imagBytes, imagPadding, imagAsZeros);
}

// Counts the data parts and their 8-byte tags, not the children. A complex 1 x 3 double matrix
// with nonzero real and all-zero imaginary values gives 8 + 24 + 8 + 3 + 5 = 48.
template <class T>
std::size_t MATArray<T>::byteSize() const {
  return 8 + realBytes + realPadding + (complex ? 8 + imagBytes + imagPadding : 0);
}

template <class T>
void MATArray<T>::serialize(std::ostream& out) const {
  writeMatrix(out, *this);
  writePart(out, realTag, realAsZeros, realData, realBytes, realPadding);
  if (complex) {
    writePart(out, imagTag, imagAsZeros, imagData, imagBytes, imagPadding);
  }
}

template <class T>
void MATArray<T>::deserialize(MATInput& in) {
  logging::LogRecord(logging::status) << "Deserializing MATArray.";
  // The cast is unchecked: child 0 must be the flags, as the constructor taking MATFlags leaves
  // it. They have to be the only child, since readMatrixHeader appends dimensions and name as
  // children 1 and 2.
  const std::uint32_t classCode = static_cast<const MATFlags&>(*children.at(0)).classCode();
  const std::uint64_t count = readMatrixHeader(*this, in);
  readPart(in, classCode, count, realTag, realData, realBytes, realPadding);
  if (complex) {
    readPart(in, classCode, count, imagTag, imagData, imagBytes, imagPadding);
  }
}

// The header declares these instantiations extern, so a new element type needs a line in both
// places or its users fail to link. They must follow the member definitions above.
template class MATArray<std::int8_t>;
template class MATArray<std::uint8_t>;
template class MATArray<std::int16_t>;
template class MATArray<std::uint16_t>;
template class MATArray<std::int32_t>;
template class MATArray<std::uint32_t>;
template class MATArray<float>;
template class MATArray<double>;
template class MATArray<std::int64_t>;
template class MATArray<std::uint64_t>;

// Reaches the derived class's gather through allZero, so call it from the derived constructor's
// body or later, once the source is set. The all-zero choice made here is not repeated at write
// time, which is why the source must not change in between.
template <class T>
void MATGatheredArray<T>::assign(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                                 std::uint32_t classCode, bool complex) {
  const ClassStorage& storage = checkNumericClass(name, classCode, sizeof(T));
  checkShape(name, rows, cols);
  count_ = rows * cols;
  checkDataBytes(name, rows, cols, count_ * sizeof(T));
  // As for held values: no imaginary values make a real matrix.
  complex_ = complex && count_ > 0;
  appendMatrixHeader(*this, name, classCode | (complex_ ? mat::complexFlag : 0), rows, cols);
  const bool doubles = storage.type == mat::miDOUBLE;
  // Integer classes skip the scan, so their values are not touched before writing.
  real_.asZeros = doubles && allZero(false);
  layoutPart(storage, count_, sizeof(T), real_.asZeros, real_.tag, real_.bytes, real_.padding);
  if (complex_) {
    imag_.asZeros = doubles && allZero(true);
    layoutPart(storage, count_, sizeof(T), imag_.asZeros, imag_.tag, imag_.bytes, imag_.padding);
  }
}

namespace {
// Values per gathered block: 1 MiB of doubles; smaller writes cost more
// than the block's cache misses.
constexpr std::size_t kGatherBlock = 1 << 17;
}  // namespace

template <class T>
bool MATGatheredArray<T>::allZero(bool imag) const {
  // Small blocks: a column of measured values is decided by its first one.
  std::array<T, 512> block;
  for (std::size_t first = 0; first < count_; first += block.size()) {
    const std::size_t n = std::min(block.size(), count_ - first);
    gather(imag, first, n, block.data());
    // Only the first n entries belong to this block: with 1000 values the second round gathers 488
    // and the rest of the buffer is stale.
    if (!std::all_of(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n),
                     [](T v) { return v == T(0); })) {
      return false;
    }
  }
  return true;
}

template <class T>
std::size_t MATGatheredArray<T>::byteSize() const {
  return 8 + real_.bytes + real_.padding + (complex_ ? 8 + imag_.bytes + imag_.padding : 0);
}

template <class T>
void MATGatheredArray<T>::writePart(std::ostream& out, bool imag, const Part& part) const {
  writeTag(out, part.tag);
  if (part.asZeros) {
    writeZeros(out, part.bytes + part.padding);
    return;
  }
  // A sink that accepts the values takes over writing them, and only the padding is written here.
  // It receives a reference to this matrix, so matrix and source must live until the sink has
  // fetched the values. If it declines, the blocks below are written as usual.
  if (auto* sink = dynamic_cast<MATDeferringSink*>(out.rdbuf());
      sink != nullptr && sink->deferValues(*this, imag, count_)) {
    writeZeros(out, part.padding);
    return;
  }
  // A short column allocates only its own length. 300000 values go out as 131072, 131072 and
  // 37856; with no values the loop body does not run, so the zero block size does no harm.
  std::vector<T> block(std::min(count_, kGatherBlock));
  for (std::size_t first = 0; first < count_; first += block.size()) {
    const std::size_t n = std::min(block.size(), count_ - first);
    gather(imag, first, n, block.data());
    writeBytes(out, block.data(), n * sizeof(T));
  }
  writeZeros(out, part.padding);
}

template <class T>
void MATGatheredArray<T>::serialize(std::ostream& out) const {
  writeMatrix(out, *this);
  writePart(out, false, real_);
  if (complex_) {
    writePart(out, true, imag_);
  }
}

template class MATGatheredArray<std::int32_t>;
template class MATGatheredArray<std::uint32_t>;
template class MATGatheredArray<double>;
template class MATGatheredArray<std::int64_t>;
template class MATGatheredArray<std::uint64_t>;

MATElement makeEmptyMatrix() { return std::make_shared<MATArray<std::uint8_t>>(); }

MATLogicArray<bool>::MATLogicArray(const std::string& name, bool value)
    : MATBase(MATTag{mat::miMATRIX}), dataTag(smallTag(mat::miUINT8, 1, value ? 1 : 0)) {
  appendMatrixHeader(*this, name, mat::mxUINT8_CLASS | mat::logicalFlag, 1, 1);
}

void MATLogicArray<bool>::serialize(std::ostream& out) const {
  writeMatrix(out, *this);
  writePart(out, dataTag, false, data, dataBytes, padding);
}

// The column count is in UTF-16 units, not bytes or characters: "abc" becomes 1 x 3 with 6 data
// bytes and 2 of padding, and a character outside the basic plane takes two columns. The shape
// limit also covers the tag, as 2 * 2147483647 still fits 32 bits.
MATString::MATString(const std::string& name, const std::string& text)
    : MATBase(MATTag{mat::miMATRIX}) {
  const std::u16string units = utf8ToUtf16Lenient(text);
  appendMatrixHeader(*this, name, mat::mxCHAR_CLASS, 1, units.size());
  data.assign(units.begin(), units.end());
  dataBytes = 2 * data.size();
  dataTag = MATTag{mat::miUINT16, static_cast<std::uint32_t>(dataBytes)};
  padding = mat::padding(dataBytes);
}

MATString::MATString() : MATBase(MATTag{mat::miMATRIX}), dataTag(MATTag{mat::miUINT16}) {
  children.push_back(std::make_shared<MATFlags>(mat::mxCHAR_CLASS));
}

void MATString::serialize(std::ostream& out) const {
  writeMatrix(out, *this);
  writePart(out, dataTag, false, data, dataBytes, padding);
}

MATCell::MATCell(const std::string& name, std::uint64_t rows, std::uint64_t cols)
    : MATBase(MATTag{mat::miMATRIX}), rows(rows), cols(cols), firstElement(3) {
  appendMatrixHeader(*this, name, mat::mxCELL_CLASS, rows, cols);
  // `resize` copies one pointer into every cell, so unset cells are the same object; replace a
  // cell with setCell rather than altering the element in it. The header call above has already
  // bounded the shape before this product is formed.
  children.resize(firstElement + rows * cols, makeEmptyMatrix());
}

MATCell::MATCell(const MATFlags& flags) : MATBase(MATTag{mat::miMATRIX}) {
  children.push_back(std::make_shared<MATFlags>(flags));
}

void MATCell::serialize(std::ostream& out) const { writeMatrix(out, *this); }

void MATCell::setCell(std::size_t index, MATElement element) {
  // Taking the minimum keeps the unsigned subtraction from wrapping when there are fewer children
  // than firstElement. A 2 x 3 cell has 9 children, so indexes 0 to 5 pass.
  if (index >= children.size() - std::min(firstElement, children.size())) {
    throw std::out_of_range("MAT cell index " + std::to_string(index) + " past the last cell");
  }
  children[firstElement + index] = std::move(element);
}

// Members are initialized in declaration order, and fieldCount stands before fieldNames in the
// class; swapping them there would read the size of a moved-from vector. firstField is 5 because
// flags, dimensions, name, name length and field names come first.
MATStruct::MATStruct(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                     std::vector<std::string> names)
    : MATBase(MATTag{mat::miMATRIX}),
      rows(rows),
      cols(cols),
      fieldCount(names.size()),
      firstField(5),
      fieldNames(std::move(names)) {
  appendMatrixHeader(*this, name, mat::mxSTRUCT_CLASS, rows, cols);
  std::size_t longest = 0;
  for (const std::string& field : fieldNames) {
    longest = std::max(longest, field.size());
  }
  // One byte more than the longest name leaves room for a terminating zero: "a" and "value" give a
  // length of 6.
  children.push_back(std::make_shared<MATFieldNameLength>(static_cast<std::uint32_t>(longest + 1)));
  children.push_back(std::make_shared<MATFieldNames>(longest + 1, fieldNames));
  children.resize(firstField + rows * cols * fieldCount, makeEmptyMatrix());
}

MATStruct::MATStruct(const std::string& name, std::uint64_t rows, std::uint64_t cols,
                     std::size_t fieldCount, const char* const* names)
    : MATStruct(name, rows, cols, std::vector<std::string>(names, names + fieldCount)) {}

// Leaves firstField at its default of 1 and the counts at 0, since just the flags are known yet.
MATStruct::MATStruct(const MATFlags& flags) : MATBase(MATTag{mat::miMATRIX}) {
  children.push_back(std::make_shared<MATFlags>(flags));
}

void MATStruct::serialize(std::ostream& out) const { writeMatrix(out, *this); }

void MATStruct::serializeTopLevel(std::ostream& out) const {
  if (rows >= 2 || cols >= 2) {
    serialize(out);
    return;
  }
  // Starts behind the five header children, so the struct's own name is not written and each value
  // appears under the name setField gave it.
  for (std::size_t i = 5; i < children.size(); ++i) {
    children[i]->serialize(out);
  }
}

void MATStruct::setField(std::size_t row, std::size_t col, std::size_t k, MATElement element) {
  // Looked up first so that a bad k throws before a child is replaced. With two fields, k = 2 of
  // element 0 would otherwise land on child 7, the first field of element 1.
  const std::string& fieldName = fieldNames.at(k);
  children.at((row * cols + col) * fieldCount + firstField + k) = element;
  // Renames the element itself, which must not be null; one element stored in two fields ends up
  // with the later field's name in both.
  element->updateName(fieldName);
}

}  // namespace qvn
