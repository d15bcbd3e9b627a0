/*
 * Helpers that build events from typed records for the sweeper tests, with the records copied into
 * the event's own buffer.
 */
#pragma once

#include <cstring>
#include <memory>
#include <vector>

#include "qvn/qv_types.h"

namespace qvn::test {

inline constexpr double kPi = 3.141592653589793;

// Lays `records` out in `event` as the server sends them.
template <class Record>
void fillEvent(QVEvent& event, std::uint32_t valueType, const std::vector<Record>& records) {
  event.valueType = valueType;
  event.count = static_cast<std::uint32_t>(records.size());
  // Points into this same event, so a plain copy would still refer to the original's buffer.
  event.value = event.data;
  // An empty vector may return a null data(), which memcpy must not be given.
  if (!records.empty()) {
    std::memcpy(event.data, records.data(), records.size() * sizeof(Record));
  }
}

// An event of `records`.
template <class Record>
std::unique_ptr<QVEvent> makeEvent(std::uint32_t valueType, const std::vector<Record>& records) {
  auto event = std::make_unique<QVEvent>();
  fillEvent(*event, valueType, records);
  return event;
}

inline QVDemodSample demodSample(std::uint64_t timestamp, double x, double y) {
  QVDemodSample s{};
  s.timestamp = timestamp;
  s.x = x;
  s.y = y;
  s.frequency = 1e3;
  return s;
}

}  // namespace qvn::test
