#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nodedata/event_path.hpp"
#include "qvn/qv_types.h"

// Scope events as the session delivers them, for the assembly tests.

namespace qvn::test {

inline constexpr const char* kScopePath = "/dev1234/scopes/0/wave";

inline std::unique_ptr<QVEvent> oneValueEvent(std::uint32_t valueType, const std::string& path) {
  auto event = std::make_unique<QVEvent>();
  event->valueType = valueType;
  event->count = 1;
  event->value = event->data;
  setEventPath(*event, path);
  return event;
}

// The head of a block of `count` samples per channel of channel 0 (more
// channels through `channelenable`).
inline QVScopeWave blockHead(std::uint32_t block, std::uint8_t marker, std::uint32_t count,
                             std::uint64_t total, std::uint8_t sampleformat = 0) {
  QVScopeWave head{};
  head.timestamp = 100000 + 16 * (block + 1) * count;
  head.triggertimestamp = 100000;
  head.dt = 16.0 / 1024;
  head.channelenable[0] = 1;
  head.channelscaling[0] = 0.5f;
  head.sequencenumber = 7;
  head.blocknumber = block;
  head.totalsamples = total;
  head.blockmarker = marker;
  head.sampleformat = sampleformat;
  head.samplecount = count;
  head.totalsegments = 1;
  return head;
}

// An event of value type 35 (the short head) or 36 holding the head and the
// sample bytes.
template <class Sample>
std::unique_ptr<QVEvent> scopeEvent(const QVScopeWave& head, const std::vector<Sample>& samples,
                                    std::uint32_t valueType = QV_VALUE_TYPE_SCOPE_WAVE_EX,
                                    const std::string& path = kScopePath) {
  auto event = oneValueEvent(valueType, path);
  const std::size_t headSize =
      valueType == QV_VALUE_TYPE_SCOPE_WAVE ? offsetof(QVScopeWave, channeloffset)
                                            : sizeof(QVScopeWave);
  std::memcpy(event->data, &head, headSize);
  std::memcpy(event->data + headSize, samples.data(), samples.size() * sizeof(Sample));
  return event;
}

// A single-channel event of the oldest form (value type 4).
inline std::unique_ptr<QVEvent> oldScopeEvent(const std::vector<std::int16_t>& samples,
                                              const std::string& path = kScopePath) {
  auto event = oneValueEvent(QV_VALUE_TYPE_SCOPE_WAVE_OLD, path);
  QVScopeEventV1 head{};
  head.dt = 1e-6;
  head.samplecount = static_cast<std::uint32_t>(samples.size());
  std::memcpy(event->data, &head, sizeof(head));
  std::memcpy(event->data + sizeof(head), samples.data(), samples.size() * 2);
  return event;
}

inline std::unique_ptr<QVEvent> integerEvent(std::int64_t value, const std::string& path) {
  auto event = oneValueEvent(QV_VALUE_TYPE_INTEGER_DATA, path);
  std::memcpy(event->data, &value, sizeof(value));
  return event;
}

}  // namespace qvn::test
