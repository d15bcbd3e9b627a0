#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include <kj/function.h>

#include "connection/stream_value.hpp"
#include "qvn/qv_types.h"
#include "qvn/session/session_protocol.capnp.h"

namespace qvn::capnp_session {

// Writing received values into events. The record of a value depends on its
// member and on the API level the values are polled for: numbers carry their
// time stamp from level 2 on, strings from level 6 on; a string or one vector
// block fills an event by itself. A vector larger than one block of 4,194,000
// bytes is handed out over several events, its stream value counting the bytes
// already written.

constexpr std::uint32_t kVectorBlockSize = 4194000;
constexpr std::uint32_t kVectorBlockDataOffset = 296;
constexpr std::size_t kMaxEventPathLength = QV_EVENT_PATH_SIZE - 1;

// The value type code of the event that holds the value.
std::uint32_t eventValueType(qvn_capnp::Value::Reader value, std::uint32_t apiLevel);
// How many values of this kind one event holds; 0 for none.
std::uint32_t eventCapacity(qvn_capnp::Value::Reader value, std::uint32_t apiLevel);

// The path in upper case; ApiLengthException when it exceeds 255 bytes.
void writeEventPath(const std::string& path, QVEvent& event);
// Writes the value (its next block, for a vector) as record number index and
// counts the bytes as delivered. Throws for a value that has no record, a
// string longer than its record, an invalid vector element type and an index
// beyond the event's capacity.
void writeEventValue(StreamValue& value, QVEvent& event, std::uint32_t apiLevel,
                     std::uint32_t index);
// Writes the block of the vector that starts delivered bytes in; returns its
// size in bytes.
std::uint64_t writeEventVector(qvn_capnp::VectorData::Reader vector, std::uint64_t delivered,
                               std::uint64_t timestamp, std::uint8_t* data);

// Fills the event from one value at API level 6, with the path of the value's
// metadata; a vector continues with its next block on the next call.
void fillEventFromValue(StreamValue& value, QVEvent& event);

namespace detail {
inline StreamValue& asStreamValue(StreamValue& value) { return value; }
template <class P>
std::enable_if_t<!std::is_base_of_v<StreamValue, P>, StreamValue&> asStreamValue(P& pointer) {
  return *pointer;
}

std::size_t fillEventFromValues(std::uint32_t apiLevel, const std::string& path,
                                std::size_t available,
                                kj::FunctionParam<StreamValue&(std::size_t)> valueAt,
                                QVEvent& event);
}  // namespace detail

// Fills the event from the queued values of one path, from the front: as many
// records of the first value's kind as fit, stopping before a value of another
// value type. Returns how many values at the front are finished; the caller
// removes exactly those. A value that cannot be written at all (none, a string
// too long for its record, an invalid vector element type, an unknown member)
// is discarded, logged with the path and its error thrown once; a path too long
// for the event discards every value given. Values discarded earlier are
// counted as finished and skipped, so the values behind them are delivered by
// the next fill. The elements are stream values or pointers to them.
template <class Iterator>
std::size_t fillEventFromQueue(std::uint32_t apiLevel, const std::string& path, Iterator first,
                               Iterator end, QVEvent& event) {
  return detail::fillEventFromValues(
      apiLevel, path, static_cast<std::size_t>(end - first),
      [first](std::size_t i) -> StreamValue& { return detail::asStreamValue(first[i]); }, event);
}

}  // namespace qvn::capnp_session
