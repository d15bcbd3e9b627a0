/*
 * Reads single values out of an event. The double, integer and string constructors pick the layout
 * by valueType: the plain code leaves the timestamp at 0, and every other code is read as the
 * timestamped struct without a further test, so the caller has to choose the record type by the
 * event's code first.
 */
#include "nodedata/scalar_records.hpp"

#include <cstddef>

#include "nodedata/detail/event_element.hpp"

namespace qvn {
namespace {

// Length and bytes of the byte array that starts the data area at `offset`
// (the bytes follow the 32-bit length at `lengthOffset`).
std::string byteArray(const QVEvent& event, std::size_t lengthOffset, std::size_t bytesOffset) {
  std::uint32_t length = 0;
  // Copied with memcpy, so the length need not be aligned for a 32-bit read.
  std::memcpy(&length, event.data + lengthOffset, sizeof(length));
  // Compares with the room left after bytesOffset, so no sum can overflow. For a bytesOffset of 12
  // the longest accepted length is QV_EVENT_DATA_SIZE - 12; length 0 gives an empty string.
  if (length > QV_EVENT_DATA_SIZE - bytesOffset) {
    BOOST_THROW_EXCEPTION(QVAPIException("Byte array length '" + std::to_string(length) +
                                         "' exceeds the event data area."));
  }
  // The length is passed explicitly, so zero bytes inside the array are kept.
  return std::string(reinterpret_cast<const char*>(event.data + bytesOffset), length);
}

// These records are appended as copies of the event's bytes.
static_assert(sizeof(CoreDouble) == sizeof(QVDoubleDataTS) &&
              offsetof(CoreDouble, value) == offsetof(QVDoubleDataTS, value));
static_assert(sizeof(CoreInteger) == sizeof(QVIntegerDataTS) &&
              offsetof(CoreInteger, value) == offsetof(QVIntegerDataTS, value));
static_assert(sizeof(CoreComplex) == sizeof(QVComplexDataTS) &&
              offsetof(CoreComplex, value) == offsetof(QVComplexDataTS, real) &&
              offsetof(CoreComplex, value) + sizeof(double) == offsetof(QVComplexDataTS, imag));

}  // namespace

CoreDouble::CoreDouble(const QVEvent& event, std::size_t index) {
  // Plain doubles take 8 bytes and timestamped ones 16, so the same index means a different place
  // in the data.
  if (event.valueType == QV_VALUE_TYPE_DOUBLE_DATA) {
    value = detail::eventElement<double>(event, index);
    return;
  }
  const auto element = detail::eventElement<QVDoubleDataTS>(event, index);
  timestamp = element.timestamp;
  value = element.value;
}

CoreInteger::CoreInteger(const QVEvent& event, std::size_t index) {
  if (event.valueType == QV_VALUE_TYPE_INTEGER_DATA) {
    value = detail::eventElement<std::int64_t>(event, index);
    return;
  }
  const auto element = detail::eventElement<QVIntegerDataTS>(event, index);
  timestamp = element.timestamp;
  value = element.value;
}

CoreComplex::CoreComplex(const QVEvent& event, std::size_t index) {
  const auto element = detail::eventElement<QVComplexDataTS>(event, index);
  timestamp = element.timestamp;
  value = {element.real, element.imag};
}

CoreString::CoreString(const QVEvent& event) {
  if (event.valueType == QV_VALUE_TYPE_BYTE_ARRAY) {
    value = byteArray(event, offsetof(QVByteArray, length), offsetof(QVByteArray, bytes));
    return;
  }
  std::memcpy(&timestamp, event.data + offsetof(QVByteArrayTS, timestamp), sizeof(timestamp));
  value = byteArray(event, offsetof(QVByteArrayTS, length), offsetof(QVByteArrayTS, bytes));
}

}  // namespace qvn
