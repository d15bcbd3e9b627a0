#pragma once

#include <cstdint>
#include <string>

#include "nodedata/value_types.hpp"

namespace qvn {

namespace detail {

// A record with one `timestamp` field: stamping writes it and the chunk
// header's changedtimestamp; no scalar value.
struct TimestampedRecordTraits {
  static constexpr bool stampsHeader = true;
  static constexpr bool hasScalarValue = false;
  template <class Record>
  static void stamp(Record& record, std::uint64_t timestamp) {
    record.timestamp = timestamp;
  }
  // The time by which windows, splits and grids place the record.
  template <class Record>
  static std::uint64_t timestampOf(const Record& record) {
    return record.timestamp;
  }
};

// A timestamped record whose `value` is its scalar value.
struct ScalarRecordTraits : TimestampedRecordTraits {
  static constexpr bool hasScalarValue = true;
  template <class Record>
  static double scalarValue(const Record& record) {
    return static_cast<double>(record.value);
  }
};

}  // namespace detail

// Per-type differences of the node operations over the value types.
template <class T>
struct ValueTraits : detail::TimestampedRecordTraits {};

template <>
struct ValueTraits<CoreDouble> : detail::ScalarRecordTraits {};

template <>
struct ValueTraits<CoreInteger> : detail::ScalarRecordTraits {};

// A scope shot carries three time fields and leaves the header alone.
template <>
struct ValueTraits<CoreScopeWave> : detail::TimestampedRecordTraits {
  static constexpr bool stampsHeader = false;
  template <class Record>
  static void stamp(Record& record, std::uint64_t timestamp) {
    record.timestamp = timestamp;
    record.firstsampletimestamp = timestamp;
    record.triggertimestamp = timestamp;
  }
};

// Byte arrays carry no timestamp.
template <>
struct ValueTraits<std::string> : detail::TimestampedRecordTraits {
  static constexpr bool stampsHeader = false;
  static void stamp(std::string&, std::uint64_t) {}
};

}  // namespace qvn
