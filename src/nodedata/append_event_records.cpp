/*
 * Appends one event to the last chunk of a typed node, with an overload for each record type
 * handled here. The usual path is to build the record, push it, advance the chunk's continuous
 * time from the newest timestamp and copy the record to lastSample(). Scope waves leave
 * lastSample() alone, and some value types skip the time update. The remaining functions raise or
 * log what the append code refuses or cannot fill.
 */
#include <cstdint>
#include <string>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/detail/qv_data_append.hpp"

// The append forms that read one value per event, or records with their own
// bookkeeping.

namespace qvn::detail {
namespace {

constexpr std::size_t kScopeWavesReserved = 100;
constexpr std::int64_t kUnfilledGapsLogInterval = 10;

// A record read from the event; its refusal is given the event's path.
template <class Make>
auto readRecord(const QVEvent& event, Make make) {
  // Only QVAPIException gets the path added; other exceptions pass through unchanged.
  try {
    return make();
  } catch (const QVAPIException& e) {
    BOOST_THROW_EXCEPTION(
        QVAPIException(std::string(e.what()) + " Event path '" + eventPath(event) + "'."));
  }
}

template <class T>
void appendStampedRecords(qvData<T>& node, const QVEvent& event) {
  // Has to come first, since back() below is undefined on an empty vector.
  if (event.count == 0) {
    return;
  }
  auto& chunk = node.lastChunk();
  appendEventElements(event, chunk);
  // An event with several records advances the time once, to its last record.
  updateContinuousTime(chunk, chunk.samples.back().timestamp);
  node.lastSample() = chunk.samples.back();
}

}  // namespace

// The location is passed in so that the exception names the caller's place and not this function.
void refuseAppendForm(const char* operation, const boost::source_location& where) {
  boost::throw_exception(QVAPIException("Node operation '" + std::string(operation) +
                                            "' does not apply to this value type.",
                                        result::notSupported),
                         where);
}

void logUnfilledGaps(const QVEvent& event) {
  logging::ThrottledLogRecord(logging::warning, kUnfilledGapsLogInterval)
      << "More than " << kMaxMissingTimestamps << " missing samples in one event of '"
      << eventPath(event) << "': its remaining gaps are not filled.";
}

void logPhaseShift(const QVEvent& event) {
  logging::ThrottledLogRecord(logging::warning, kUnfilledGapsLogInterval)
      << "Timestamps of '" << eventPath(event)
      << "' left the grid of their spacing; the stream goes on from its new phase.";
}

void appendEventRecords(qvData<CoreAsyncReply>& node, const QVEvent& event) {
  appendStampedRecords(node, event);
}

// The record is built from the whole event, so one event adds one record whatever its count.
void appendEventRecords(qvData<CorePwaWave>& node, const QVEvent& event) {
  if (event.count == 0) {
    return;
  }
  auto& chunk = node.lastChunk();
  chunk.samples.push_back(readRecord(event, [&] { return CorePwaWave(event); }));
  updateContinuousTime(chunk, chunk.samples.back().timestamp);
  node.lastSample() = chunk.samples.back();
}

void appendEventRecords(qvData<CoreScopeWave>& node, const QVEvent& event) {
  auto& chunk = node.lastChunk();
  // Done before the count test, so that even an empty event prepares a fresh chunk. It spares the
  // first hundred waves a reallocation.
  if (chunk.samples.empty() && chunk.samples.capacity() < kScopeWavesReserved) {
    chunk.samples.reserve(kScopeWavesReserved);
  }
  if (event.count == 0) {
    return;
  }
  switch (event.valueType) {
    case QV_VALUE_TYPE_SCOPE_WAVE_OLD:
      // This form takes no time base and returns before the time update that the two newer forms
      // reach.
      chunk.samples.push_back(CoreScopeWave::parseEventV1(event.data, QV_EVENT_DATA_SIZE, true));
      return;
    case QV_VALUE_TYPE_SCOPE_WAVE:
      chunk.samples.push_back(
          CoreScopeWave::parseEventV2(event.data, QV_EVENT_DATA_SIZE, node.timeBase(), true));
      break;
    case QV_VALUE_TYPE_SCOPE_WAVE_EX:
      chunk.samples.push_back(
          CoreScopeWave::parseEventV3(event.data, QV_EVENT_DATA_SIZE, node.timeBase(), true));
      break;
    default:
      // Raised only for events with data: an empty event of a wrong type has already returned.
      BOOST_THROW_EXCEPTION(Exception("Attempt to append non-scope event to scope data"));
  }
  updateContinuousTime(chunk, chunk.samples.back().timestamp);
}

void appendEventRecords(qvData<CoreString>& node, const QVEvent& event) {
  auto& chunk = node.lastChunk();
  if (event.count == 0) {
    return;
  }
  chunk.samples.push_back(readRecord(event, [&] { return CoreString(event); }));
  // Byte arrays leave the chunk's continuous time as it is.
  if (event.valueType != QV_VALUE_TYPE_BYTE_ARRAY) {
    updateContinuousTime(chunk, chunk.samples.back().timestamp);
  }
  node.lastSample() = chunk.samples.back();
}

void appendEventRecords(qvData<std::string>& node, const QVEvent& event) {
  auto& chunk = node.lastChunk();
  if (event.count == 0) {
    return;
  }
  // The node stores bare strings, so the timestamp has to be taken from this temporary record.
  const CoreString value = readRecord(event, [&] { return CoreString(event); });
  chunk.samples.push_back(value.value);
  if (event.valueType != QV_VALUE_TYPE_BYTE_ARRAY) {
    updateContinuousTime(chunk, value.timestamp);
  }
  node.lastSample() = value.value;
}

void appendEventRecords(qvData<CoreTreeChange>& node, const QVEvent& event) {
  if (event.valueType != QV_VALUE_TYPE_TREE_CHANGE_DATA_OLD) {
    appendStampedRecords(node, event);
    return;
  }
  auto& chunk = node.lastChunk();
  appendEventElements(event, chunk);
  // Untimed changes still advance the chunk's time, once per event.
  ++chunk.continuousTime;
  // An empty event may leave the chunk without samples, so back() needs this guard.
  if (event.count != 0) {
    node.lastSample() = chunk.samples.back();
  }
}

}  // namespace qvn::detail
