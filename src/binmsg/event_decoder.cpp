/*
 * Decodes the payload of a data message into a QVEvent. fillEvent reads the leading fields and the
 * path, then hands the rest to setEventData, which copies plain values as they are or passes
 * vector types on to setEventVectorData. There the frame length decides between an error frame and
 * a block frame. The later steps rely on the value type and path already stored in the event. A
 * broken layout throws, possibly with the event partly filled, whereas an error the server reports
 * for a vector is logged and flagged in the result.
 */
#include "binmsg/event_decoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "binmsg/message_format.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn::binmsg {
namespace {

// One byte of the event's path array is kept for the terminator.
constexpr std::size_t kMaxPathLength = QV_EVENT_PATH_SIZE - 1;
// A frame of this length holds two 16-bit words, the first being the error value, instead of a
// block header.
constexpr std::uint16_t kErrorFrameWithValue = 4;
// Eight bytes of timestamp and two of frame length open a vector payload.
constexpr std::size_t kTimestampAndFrameLength = 10;
constexpr std::uint8_t kLastBlockFlag = 1;
constexpr std::uint8_t kErrorFlag = 2;
constexpr std::uint32_t kAsciiz = QV_VECTOR_ELEMENT_TYPE_ASCIIZ;

// Value types whose data area is count records of one size.
struct FixedRecord {
  std::uint32_t valueType;
  std::size_t size;
};
// A value type found neither here nor in kCountedValues is copied without a check of its count, so
// a new type of known layout needs a row in one of the tables.
constexpr FixedRecord kFixedRecords[] = {
    {QV_VALUE_TYPE_DOUBLE_DATA, sizeof(double)},
    {QV_VALUE_TYPE_INTEGER_DATA, sizeof(std::int64_t)},
    {QV_VALUE_TYPE_DEMOD_SAMPLE, sizeof(QVDemodSample)},
    {QV_VALUE_TYPE_AUXIN_SAMPLE, sizeof(QVAuxInSample)},
    {QV_VALUE_TYPE_DIO_SAMPLE, sizeof(QVDIOSample)},
    {QV_VALUE_TYPE_TREE_CHANGE_DATA_OLD, sizeof(QVTreeChange)},
    {QV_VALUE_TYPE_DOUBLE_DATA_TS, sizeof(QVDoubleDataTS)},
    {QV_VALUE_TYPE_INTEGER_DATA_TS, sizeof(QVIntegerDataTS)},
    {QV_VALUE_TYPE_COMPLEX_DATA, sizeof(QVComplexDataTS)},
    {QV_VALUE_TYPE_CNT_SAMPLE, sizeof(QVCounterSample)},
    {QV_VALUE_TYPE_TRIG_SAMPLE, sizeof(QVTriggerSample)},
    {QV_VALUE_TYPE_TREE_CHANGE_DATA, sizeof(QVTreeChangeTS)},
    {QV_VALUE_TYPE_ASYNC_REPLY, sizeof(QVAsyncReply)},
    {QV_VALUE_TYPE_IMPEDANCE_SAMPLE, sizeof(QVImpedanceSample)},
};

// One-value types: a head that holds the number of elements that follow it.
struct CountedValue {
  std::uint32_t valueType;
  std::size_t headSize;
  std::size_t countOffset;
  std::size_t elementSize;
};
// The head of a byte array ends where its bytes begin, hence offsetof: sizeof could add padding
// behind the length.
constexpr CountedValue kCountedValues[] = {
    {QV_VALUE_TYPE_BYTE_ARRAY, offsetof(QVByteArray, bytes), offsetof(QVByteArray, length), 1},
    {QV_VALUE_TYPE_BYTE_ARRAY_TS, offsetof(QVByteArrayTS, bytes), offsetof(QVByteArrayTS, length),
     1},
    {QV_VALUE_TYPE_PWA_WAVE, sizeof(QVPwaWave), offsetof(QVPwaWave, bincount), sizeof(QVPwaBin)},
};

// The range takes in every code between the two WMB types, so it depends on their numeric order.
bool isVectorType(std::uint32_t valueType) {
  return valueType == QV_VALUE_TYPE_VECTOR_DATA ||
         (valueType >= QV_VALUE_TYPE_WMB_WAVEFORM_VECTOR &&
          valueType <= QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR);
}

// The values the server announced must lie within the bytes it sent.
void checkCount(const QVEvent& event, std::size_t copied) {
  if (event.count == 0) {
    return;
  }
  for (const FixedRecord& r : kFixedRecords) {
    // Dividing the bytes, rather than multiplying the count, cannot overflow: 20 copied bytes hold
    // 20 / 8 = 2 doubles, so a count of 3 is refused.
    if (r.valueType == event.valueType && event.count > copied / r.size) {
      reportCorruptedData();
    }
  }
  for (const CountedValue& v : kCountedValues) {
    if (v.valueType != event.valueType) {
      continue;
    }
    // The head must be complete before its element number is read, and the subtraction below would
    // wrap around for a shorter one.
    if (copied < v.headSize) {
      reportCorruptedData();
    }
    std::uint32_t elements;
    std::memcpy(&elements, event.data + v.countOffset, sizeof(elements));
    if (elements > (copied - v.headSize) / v.elementSize) {
      reportCorruptedData();
    }
  }
}

// Describes a vector without elements and with the error flag set. The timestamp is left alone
// because setEventVectorData has already stored it.
void clearVectorHead(QVVectorData& vector) {
  vector.sequenceNumber = 0;
  vector.blockNumber = 0;
  vector.totalElements = 0;
  vector.blockOffset = 0;
  vector.blockElements = 0;
  vector.flags = kErrorFlag;
  vector.vectorElementType = 0;
  vector.extraHeaderInfo = 0;
}

void setErrorFrame(PayloadCursor cursor, PayloadCursor end, std::uint16_t frameLength,
                   QVVectorData& vector) {
  clearVectorHead(vector);
  if (frameLength == kErrorFrameWithValue) {
    const std::uint16_t errorValue = readUint16(cursor, end);
    // The second word of the frame is read past and not used.
    readUint16(cursor, end);
    logging::LogRecord(logging::error)
        << "Error on vector read: " << getErrorText(vectorErrorCode(errorValue));
  } else {
    logging::LogRecord(logging::error)
        << "Found a vector transfer error by payload length 0, which will trigger a flag 0x02.";
  }
}

void checkAsciiz(const QVEvent& event, QVVectorData& vector) {
  const auto* text = reinterpret_cast<const char*>(vector.data);
  // The search stops at the announced element count, since the received text need not end in a
  // null. An earlier null only causes a warning; the element count stays as it is.
  const std::size_t length = strnlen(text, vector.blockElements);
  if (length != vector.blockElements) {
    logging::LogRecord(logging::warning)
        << "Vector frame of type ASCIIZ contains null-characters (" << event.path
        << "). The number of vector elements (" << vector.blockElements
        << ") does not match the string length (" << length << ").";
  }
  // `data` is declared with 8 bytes but spans the event's whole data area.
  std::uint8_t* const bytes = vector.data;
  bytes[vector.blockElements] = 0;
}

void setBlockFrame(PayloadCursor cursor, PayloadCursor end, std::uint16_t frameLength,
                   QVEvent& event, QVVectorData& vector) {
  // The frame length includes the header, so a smaller value would make the subtraction below wrap
  // around.
  if (frameLength < sizeof(VectorFrameHeader) ||
      static_cast<std::size_t>(end - cursor) < frameLength) {
    reportCorruptedData();
  }
  VectorFrameHeader header;
  std::memcpy(&header, cursor, sizeof(header));
  const std::size_t bytes = frameLength - sizeof(VectorFrameHeader);
  std::memcpy(vector.data, cursor + sizeof(header), bytes);
  // A size of zero marks an unknown element type and has to be refused before the divisions below.
  const std::size_t size = elementTypeSize(header.elementType);
  if (size == 0) {
    BOOST_THROW_EXCEPTION(ApiLengthException("Unknown vector element type '" +
                                             std::to_string(header.elementType) + "'."));
  }
  // The offset is sent in words of four bytes and widened before the multiplication.
  const std::uint64_t offsetBytes = std::uint64_t{header.offsetWords} * 4;
  // A block may not start behind the end of its vector.
  const std::uint64_t inside =
      header.totalBytes > offsetBytes ? header.totalBytes - offsetBytes : 0;
  vector.sequenceNumber = 0;
  vector.blockNumber = header.blockNumber;
  vector.totalElements = header.totalBytes / size;
  vector.blockOffset = offsetBytes / size;
  // Counts only elements that are both in the frame and inside the vector. With 8-byte elements,
  // 1600 total bytes and an offset of 256 words, 1600 - 1024 = 576 bytes are inside; a frame of
  // 1024 data bytes then gives 72 elements at offset 128 of 200.
  vector.blockElements = static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes, inside) / size);
  vector.flags = 0;
  // Block numbers start at zero. The sum is formed in 64 bits, so the highest number does not wrap
  // around to match a block count of zero.
  if (std::uint64_t{header.blockNumber} + 1 == header.blockCount) {
    vector.flags |= kLastBlockFlag;
  }
  if (header.errorWord != 0) {
    vector.flags |= kErrorFlag;
  }
  vector.vectorElementType = static_cast<std::uint8_t>(header.elementType);
  vector.extraHeaderInfo = header.extraHeaderInfo;
  if (header.elementType == kAsciiz) {
    checkAsciiz(event, vector);
  }
}

}  // namespace

void fillEvent(const SessionRawSequence& sequence, QVEvent& event) {
  if (sequence.type() != typeCode(MessageType::data)) {
    BOOST_THROW_EXCEPTION(
        Exception("The message sequence contents do not represent a node value."));
  }
  PayloadCursor cursor = sequence.payload();
  const PayloadCursor end = sequence.payloadEnd();
  const std::uint16_t valueType = readUint16(cursor, end);
  const std::uint32_t count = readUint32(cursor, end);
  const std::uint16_t pathLength = readUint16(cursor, end);
  // Checked before the copy, so that the path and its terminator fit the array.
  if (pathLength > kMaxPathLength) {
    BOOST_THROW_EXCEPTION(
        Exception("The node path contained in the message sequence is too large."));
  }
  if (static_cast<std::size_t>(end - cursor) < pathLength) {
    reportCorruptedData();
  }
  event.valueType = valueType;
  event.count = count;
  std::memcpy(event.path, cursor, pathLength);
  event.path[pathLength] = '\0';
  event.value = event.data;
  // The values start right behind the path: after 2 + 4 + 2 bytes of fields, a path of 13 bytes
  // puts them at offset 21.
  setEventData(cursor + pathLength, end, event);
}

void setEventData(PayloadCursor cursor, PayloadCursor end, QVEvent& event) {
  // A negative distance would become a huge size once converted to std::size_t.
  if (cursor > end) {
    reportCorruptedData();
  }
  event.value = event.data;
  // Vectors carry their own element counts in the frame, so the event's count is not compared with
  // the data here.
  if (isVectorType(event.valueType)) {
    setEventVectorData(cursor, end, event);
    return;
  }
  const auto size = static_cast<std::size_t>(end - cursor);
  if (size > sizeof(event.data)) {
    logging::LogRecord(logging::error) << "Node data larger than max event size";
    BOOST_THROW_EXCEPTION(ApiLengthException());
  }
  std::memcpy(event.data, cursor, size);
  checkCount(event, size);
}

void setEventVectorData(PayloadCursor cursor, PayloadCursor end, QVEvent& event) {
  if (static_cast<std::size_t>(end - cursor) < kTimestampAndFrameLength) {
    reportCorruptedData();
  }
  auto& vector = *reinterpret_cast<QVVectorData*>(event.data);
  vector.timestamp = readValue<std::uint64_t>(cursor, end);
  const std::uint16_t frameLength = readUint16(cursor, end);
  // Both lengths are too short for a block header and must be sorted out first, or setBlockFrame
  // would refuse them as corrupted data.
  if (frameLength == 0 || frameLength == kErrorFrameWithValue) {
    setErrorFrame(cursor, end, frameLength, vector);
  } else {
    setBlockFrame(cursor, end, frameLength, event, vector);
  }
}

}  // namespace qvn::binmsg
