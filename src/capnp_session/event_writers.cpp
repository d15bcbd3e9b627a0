/*
 * Turns received values into the fixed binary records of a QVEvent. A value's union member and the
 * API level pick a row of kRecords, which settles record size and capacity; writeRecord then lays
 * out the bytes, and writeEventValue reports them to the stream value through advance. That count
 * lets a vector resume at its next block. fillEventFromValue serves one value, while
 * fillEventFromValues packs a queue: it skips discarded values, writes the first, appends those
 * that fit and, if the first fails, discards before rethrowing.
 */
#include "capnp_session/event_writers.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>

#include "capnp_session/value_readers.hpp"
#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_record.hpp"
#include "paths/vector_element_type.hpp"

namespace qvn::capnp_session {
namespace {

using qvn_capnp::Value;
using Which = Value::Which;

constexpr std::uint32_t kApiLevel6 = 6;
constexpr std::uint8_t kLastElementType = QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE;
// Longest strings of the records without and with time stamp; the stamped
// record keeps four bytes more in reserve than its header needs.
constexpr std::uint64_t kMaxString = 4194299;
// With length field and NUL, a plain record takes 4 + 4194299 + 1 = 4194304 bytes, a stamped one 8
// + 4 + 4194287 + 1 = 4194300.
constexpr std::uint64_t kMaxStampedString = 4194287;

// The record of one member: size 0 means one value per event. From level
// stampedFrom on, the stamped form is used.
struct Record {
  std::uint32_t valueType;
  std::uint32_t size;
};
// A stampedFrom of 0 means the plain record is never chosen, as no level lies below 0; those rows
// leave it empty.
struct MemberRecords {
  std::uint32_t stampedFrom;
  Record plain;
  Record stamped;
};

// By discriminant; a vector's value type comes from the vector itself.
constexpr std::array<MemberRecords, 8> kRecords = {{
    {2, {QV_VALUE_TYPE_INTEGER_DATA, 8}, {QV_VALUE_TYPE_INTEGER_DATA_TS, 16}},
    {2, {QV_VALUE_TYPE_DOUBLE_DATA, 8}, {QV_VALUE_TYPE_DOUBLE_DATA_TS, 16}},
    {0, {}, {QV_VALUE_TYPE_COMPLEX_DATA, 24}},
    {6, {QV_VALUE_TYPE_BYTE_ARRAY, 0}, {QV_VALUE_TYPE_BYTE_ARRAY_TS, 0}},
    {0, {}, {QV_VALUE_TYPE_NONE, 0}},
    {0, {}, {QV_VALUE_TYPE_CNT_SAMPLE, 16}},
    {0, {}, {QV_VALUE_TYPE_TRIG_SAMPLE, 40}},
    {0, {}, {QV_VALUE_TYPE_NONE, 0}},
}};

// Indexes the table unchecked, so which must be below 8: callers pass it through checkedWhich
// first. A double, for example, takes 8 bytes at level 1 and 16 from level 2 on.
const Record& recordOf(Which which, std::uint32_t apiLevel) {
  const MemberRecords& records = kRecords[static_cast<std::size_t>(which)];
  return apiLevel >= records.stampedFrom ? records.stamped : records.plain;
}

bool isStamped(Which which, std::uint32_t apiLevel) {
  return apiLevel >= kRecords[static_cast<std::size_t>(which)].stampedFrom;
}

// Copies as many bytes as T has, so the casts at the call sites fix the field widths. memcpy also
// spares the record any alignment demands.
template <class T>
void put(std::uint8_t* data, std::size_t offset, const T& field) {
  std::memcpy(data + offset, &field, sizeof(field));
}

template <class Reader>
std::uint64_t structBytes(Reader reader) {
  return reader.totalSize().wordCount * sizeof(capnp::word);
}

// Must run before a record address is computed from index, since the writers themselves check no
// bounds.
void checkIndex(Which which, std::uint32_t apiLevel, std::uint32_t index) {
  const Record& record = recordOf(which, apiLevel);
  const std::uint32_t capacity =
      record.size == 0 ? (which == Which::NONE ? 0 : 1) : QV_EVENT_DATA_SIZE / record.size;
  if (index >= capacity) {
    BOOST_THROW_EXCEPTION(Exception("Record index '" + std::to_string(index) +
                                    "' lies beyond the event's capacity of " +
                                    std::to_string(capacity) + " values"));
  }
}

// Returns the size of the number alone: a stamped int64 fills 16 bytes of the event but counts as
// 8 delivered.
template <class T>
std::uint64_t writeNumber(std::uint8_t* record, bool stamped, std::uint64_t timestamp, T number) {
  if (stamped) {
    put(record, 0, timestamp);
    record += 8;
  }
  put(record, 0, number);
  return sizeof(number);
}

// Writes at the start of data without an index, as a string has the event to itself. A stamped
// "abc" puts the time stamp at 0, the length 3 at 8, the text at 12 and the NUL at 15.
std::uint64_t writeString(capnp::Text::Reader text, std::uint64_t timestamp, bool stamped,
                          std::uint8_t* data) {
  const std::uint64_t length = text.size();
  if (length > (stamped ? kMaxStampedString : kMaxString)) {
    throwMessageTooLong(length);
  }
  std::size_t offset = 0;
  if (stamped) {
    put(data, 0, timestamp);
    offset = 8;
  }
  put(data, offset, static_cast<std::uint32_t>(length));
  std::memcpy(data + offset + 4, text.begin(), length);
  data[offset + 4 + length] = 0;
  return length;
}

void writeCntSample(qvn_capnp::CntSample::Reader sample, std::uint8_t* record) {
  put(record, 0, sample.getTimestamp());
  put(record, 8, sample.getCounter());
  put(record, 12, sample.getTrigger());
}

// Each field is as wide as its getter's type, so a schema change that widens one would run into
// the next offset.
void writeTriggerSample(qvn_capnp::TriggerSample::Reader sample, std::uint8_t* record) {
  put(record, 0, sample.getTimestamp());
  put(record, 8, sample.getSampleTick());
  put(record, 16, sample.getTrigger());
  put(record, 20, sample.getMissedTriggers());
  put(record, 24, sample.getAwgTrigger());
  put(record, 28, sample.getDio());
  put(record, 32, sample.getSequenceIndex());
}

// The bytes of the value that the record holds.
std::uint64_t writeRecord(StreamValue& stream, std::uint8_t* data, std::uint32_t apiLevel,
                          std::uint32_t index) {
  const auto annotated = stream.value();
  const Value::Reader value = annotated.getValue();
  const std::uint64_t timestamp = annotated.getMetadata().getTimestamp();
  const Which which = checkedWhich(value);
  // Refused ahead of checkIndex, so an empty value is reported by its type and not as an index
  // beyond a capacity of 0.
  if (which == Which::NONE) {
    BOOST_THROW_EXCEPTION(QVInternalException("Unable to parse unsupported type Void."));
  }
  checkIndex(which, apiLevel, index);
  const bool stamped = isStamped(which, apiLevel);
  // Index 3 of stamped doubles starts at 3 * 16 = 48. Strings and vectors have size 0 and index 0,
  // so they start at data.
  std::uint8_t* record = data + std::size_t{index} * recordOf(which, apiLevel).size;
  switch (which) {
    case Which::INT64:
      return writeNumber(record, stamped, timestamp, value.getInt64());
    case Which::DOUBLE:
      return writeNumber(record, stamped, timestamp, value.getDouble());
    case Which::COMPLEX:
      put(record, 0, timestamp);
      put(record, 8, value.getComplex().getReal());
      put(record, 16, value.getComplex().getImag());
      return 16;
    case Which::STRING:
      return writeString(value.getString(), timestamp, stamped, data);
    case Which::VECTOR_DATA:
      return writeEventVector(value.getVectorData(), stream.delivered(), timestamp, data);
    case Which::CNT_SAMPLE:
      writeCntSample(value.getCntSample(), record);
      return structBytes(value.getCntSample());
    case Which::TRIGGER_SAMPLE:
      writeTriggerSample(value.getTriggerSample(), record);
      return structBytes(value.getTriggerSample());
    case Which::NONE:
      break;
  }
  throwUnknownAlternative();
}

// Drops the value at the head (every value, when the path is at fault) and
// passes the failure on to the poller, once.
[[noreturn]] void discardUndeliverable(const std::string& path, std::size_t head,
                                       std::size_t available,
                                       kj::FunctionParam<StreamValue&(std::size_t)>& valueAt) {
  // Valid only inside a catch handler; the failure is held here so that it can be both logged and
  // rethrown.
  const std::exception_ptr failure = std::current_exception();
  // An overlong path would fail for every value behind this one too. With head 2 and 5 available,
  // it drops three values, any other failure just one.
  const std::size_t last = path.size() > kMaxEventPathLength ? available : head + 1;
  for (std::size_t i = head; i < last; ++i) {
    valueAt(i).discard();
  }
  logging::LogRecord(logging::warning)
      << "Dropped " << (last - head) << " value(s) of path '" << path
      << "' that cannot be delivered: " << whatOf(failure);
  // The caller gets no count of finished values this way; the discarded ones stay queued until the
  // next fill skips and counts them.
  std::rethrow_exception(failure);
}

// Whether the value may share the event that the first value started.
bool fitsEvent(StreamValue& stream, std::uint32_t valueType, std::uint32_t apiLevel) {
  // Answers false where the head would throw: an unwritable value ends the event, keeps the
  // records already written, and is dealt with when it becomes the head of a later fill.
  if (stream.isDiscarded() || !stream.value().hasValue()) {
    return false;
  }
  const Value::Reader value = stream.value().getValue();
  const auto which = static_cast<std::uint16_t>(value.which());
  return which < kRecords.size() && static_cast<Which>(which) != Which::NONE &&
         eventValueType(value, apiLevel) == valueType;
}

}  // namespace

std::uint32_t eventValueType(Value::Reader value, std::uint32_t apiLevel) {
  const Which which = checkedWhich(value);
  if (which == Which::VECTOR_DATA) {
    return value.getVectorData().getValueType();
  }
  return recordOf(which, apiLevel).valueType;
}

// Must agree with the capacity in checkIndex, or fillEventFromValues would hand out an index that
// is refused there.
std::uint32_t eventCapacity(Value::Reader value, std::uint32_t apiLevel) {
  const Which which = checkedWhich(value);
  if (which == Which::NONE) {
    return 0;
  }
  const Record& record = recordOf(which, apiLevel);
  return record.size == 0 ? 1 : QV_EVENT_DATA_SIZE / record.size;
}

void writeEventPath(const std::string& path, QVEvent& event) {
  // Checked before anything is copied, which leaves room for the closing NUL in the path array.
  if (path.size() > kMaxEventPathLength) {
    std::string upper = path;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    throwPathTooLong(upper);
  }
  std::size_t i = 0;
  for (; i < path.size(); ++i) {
    // The cast matters: toupper is undefined for the negative values a plain char can hold.
    event.path[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(path[i])));
  }
  event.path[i] = '\0';
}

void writeEventValue(StreamValue& value, QVEvent& event, std::uint32_t apiLevel,
                     std::uint32_t index) {
  // Points into the event itself, so a bytewise copy of the event would still refer to the data of
  // the first one.
  event.value = event.data;
  // writeRecord runs first; if it throws, nothing is counted as delivered.
  value.advance(writeRecord(value, event.data, apiLevel, index));
}

std::uint64_t writeEventVector(qvn_capnp::VectorData::Reader vector, std::uint64_t delivered,
                               std::uint64_t timestamp, std::uint8_t* data) {
  const std::uint8_t elementType = vector.getVectorElementType();
  // Has to precede the size lookup, because the size is a divisor below.
  if (elementType > kLastElementType) {
    throwInvalidElementType(elementType);
  }
  const std::uint64_t elementSize = elementTypeSize(elementType);
  // Whole elements only, so none is split between two events. For 16-byte elements, 4194000 / 16 =
  // 262125 leaves no remainder.
  const std::uint64_t blockSize = kVectorBlockSize - kVectorBlockSize % elementSize;
  const auto bytes = vector.getData();
  const std::uint64_t total = bytes.size();
  // The comparison keeps the unsigned subtraction from wrapping; an empty vector gives a block of
  // 0, and just the header is written.
  const std::uint64_t block = std::min(delivered < total ? total - delivered : 0, blockSize);
  put(data, 0, timestamp);
  put(data, 8, std::uint32_t{0});
  // Take 1,250,000 doubles, 10,000,000 bytes. The third call has delivered 8,388,000, so it writes
  // block number 2, element offset 1,048,500 and the last 201,500 elements.
  put(data, 12, static_cast<std::uint32_t>(delivered / blockSize));
  put(data, 16, total / elementSize);
  put(data, 24, delivered / elementSize);
  put(data, 32, static_cast<std::uint32_t>(block / elementSize));
  put(data, 36, std::uint8_t{0});
  put(data, 37, elementType);
  put(data, 40, vector.getExtraHeaderInfo());
  if (block > 0) {
    std::memcpy(data + kVectorBlockDataOffset, bytes.begin() + delivered, block);
  }
  return block;
}

// Unlike fillEventFromValues, a failure here discards nothing and simply reaches the caller.
void fillEventFromValue(StreamValue& value, QVEvent& event) {
  const auto annotated = value.value();
  if (!annotated.hasValue()) {
    throwEmptyResponse();
  }
  event.valueType = eventValueType(annotated.getValue(), kApiLevel6);
  event.count = 1;
  writeEventPath(annotated.getMetadata().getPath().cStr(), event);
  writeEventValue(value, event, kApiLevel6, 0);
}

namespace detail {

std::size_t fillEventFromValues(std::uint32_t apiLevel, const std::string& path,
                                std::size_t available,
                                kj::FunctionParam<StreamValue&(std::size_t)> valueAt,
                                QVEvent& event) {
  // Cleared first, so a queue of discarded values yields an empty event. After a throw count is
  // still 0, though valueType may be set.
  event.valueType = QV_VALUE_TYPE_NONE;
  event.count = 0;
  std::size_t next = 0;
  while (next < available && valueAt(next).isDiscarded()) {
    ++next;
  }
  if (next == available) {
    return next;
  }
  const std::size_t head = next;
  std::uint32_t capacity = 0;
  try {
    StreamValue& first = valueAt(head);
    if (!first.value().hasValue()) {
      throwEmptyResponse();
    }
    event.valueType = eventValueType(first.value().getValue(), apiLevel);
    capacity = eventCapacity(first.value().getValue(), apiLevel);
    writeEventPath(path, event);
    writeEventValue(first, event, apiLevel, 0);
  } catch (...) {
    discardUndeliverable(path, head, available, valueAt);
  }
  std::uint32_t count = 1;
  // A vector with blocks left stays at the front: next is not moved, so the caller keeps it for
  // the following fill.
  if (valueAt(head).isExhausted()) {
    ++next;
    // The bounds come before valueAt(next). With one discarded value, two doubles and an integer,
    // the event gets count 2 and the result is 3, leaving the integer queued.
    while (count < capacity && next < available && fitsEvent(valueAt(next), event.valueType,
                                                             apiLevel)) {
      StreamValue& value = valueAt(next);
      writeEventValue(value, event, apiLevel, count++);
      if (!value.isExhausted()) {
        break;
      }
      ++next;
    }
  }
  event.count = count;
  return next;
}

}  // namespace detail

}  // namespace qvn::capnp_session
