/*
 * Writes the sub-elements of a matrix, each as its tag followed by any values and zero padding,
 * and reads numeric data back. Constructors and updateName work out derived state such as flag
 * bits and padding, and serialize uses it as it stands, so a change to a name or name list must
 * refresh the padding too.
 */
#include "save/mat/mat_elements.hpp"

#include <algorithm>
#include <array>
#include <ostream>
#include <string>

#include "foundation/logging/log_record.hpp"

namespace qvn {
namespace {

void writeWords(std::ostream& out, std::uint32_t first, std::uint32_t second) {
  const std::array<std::uint32_t, 2> words{first, second};
  writeBytes(out, words.data(), sizeof(words));
}

}  // namespace

// The three bools are decoded copies of bits in classWord. serialize writes arrayClass, so setting
// a bool later does not change the file.
MATFlags::MATFlags(std::uint32_t classWord)
    : MATBase(MATTag{mat::miUINT32}),
      arrayClass(classWord),
      complex((classWord & mat::complexFlag) != 0),
      global((classWord & mat::globalFlag) != 0),
      logical((classWord & mat::logicalFlag) != 0) {}

void MATFlags::serialize(std::ostream& out) const {
  writeTag(out, tag);
  writeWords(out, arrayClass, reserved);
}

MATDimension::MATDimension(std::int32_t rows, std::int32_t cols)
    : MATBase(MATTag{mat::miINT32}), rows(rows), cols(cols) {}

void MATDimension::serialize(std::ostream& out) const {
  writeTag(out, tag);
  writeWords(out, static_cast<std::uint32_t>(rows), static_cast<std::uint32_t>(cols));
}

MATName::MATName(std::string text) : MATBase(MATTag{mat::miINT8}), padding(0) {
  updateName(text);
}

void MATName::serialize(std::ostream& out) const {
  writeTag(out, tag);
  writeBytes(out, name.data(), name.size());
  writeZeros(out, name.empty() ? 0 : padding);
}

// Turns "a.b" into "a_b". The replacement keeps the length, but the padding must follow each new
// name.
void MATName::updateName(const std::string& newName) {
  name = newName;
  std::replace(name.begin(), name.end(), '.', '_');
  padding = mat::padding(name.size());
}

// The tag is the whole element: the first word holds the byte count 4 above the type, 0x00040005,
// and the second holds the length itself.
MATFieldNameLength::MATFieldNameLength(std::uint32_t length)
    : MATBase(MATTag{(4u << 16) | mat::miINT32, length, true, length}), length(length) {}

void MATFieldNameLength::serialize(std::ostream& out) const { writeTag(out, tag); }

MATFieldNames::MATFieldNames(std::size_t fieldNameLength, std::vector<std::string> names)
    : MATBase(MATTag{mat::miINT8}),
      names(std::move(names)),
      fieldNameLength(fieldNameLength),
      padding(mat::padding(this->names.size() * fieldNameLength)) {}

void MATFieldNames::serialize(std::ostream& out) const {
  writeTag(out, tag);
  for (const std::string& name : names) {
    // In slots of 8 bytes "header" gets two zeros; a name that fills its slot has no closing NUL.
    const std::size_t kept = std::min(name.size(), fieldNameLength);
    writeBytes(out, name.data(), kept);
    writeZeros(out, fieldNameLength - kept);
  }
  writeZeros(out, padding);
}

template <class T>
void MATNumeric<T>::serialize(std::ostream& out) const {
  writeTag(out, tag);
  writeBytes(out, data.data(), std::min(dataBytes, data.size() * sizeof(T)));
  writeZeros(out, padding);
}

template <class T>
void MATNumeric<T>::deserialize(MATInput& in) {
  tag.deserialize(in);
  readData(in);
}

template <class T>
void MATNumeric<T>::readData(MATInput& in) {
  logging::LogRecord(logging::status) << "Deserializing MATNumeric.";
  const std::uint32_t size = tag.valueSize();
  if (tag.bytes % size != 0) {
    in.fail("its data of " + std::to_string(tag.bytes) + " bytes is no whole number of " +
            std::to_string(size) + "-byte values");
  }
  // Checked before the resize, so that a damaged byte count fails instead of allocating memory for
  // data that is not there.
  requirePayload(in, tag);
  data.resize(tag.bytes / size);
  readPayload(in, tag, data.data());
  padding = tag.compressed ? 0 : mat::padding(tag.bytes);
}

// The header declares these instantiations extern, so a new value type needs a line in both
// places.
template class MATNumeric<std::int8_t>;
template class MATNumeric<std::uint8_t>;
template class MATNumeric<std::int16_t>;
template class MATNumeric<std::uint16_t>;
template class MATNumeric<std::int32_t>;
template class MATNumeric<std::uint32_t>;
template class MATNumeric<float>;
template class MATNumeric<double>;
template class MATNumeric<std::int64_t>;
template class MATNumeric<std::uint64_t>;

}  // namespace qvn
