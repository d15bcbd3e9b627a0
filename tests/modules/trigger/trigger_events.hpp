#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "modules/trigger/qv_trigger.hpp"
#include "nodedata/event_path.hpp"
#include "qvn/qv_types.h"

// Events in the layout the modules poll, for the evaluator tests.

namespace qvn::test {

inline std::unique_ptr<QVEvent> newEvent(std::uint32_t valueType, const std::string& path) {
  auto event = std::make_unique<QVEvent>();
  event->valueType = valueType;
  event->value = event->data;
  setEventPath(*event, path);
  return event;
}

template <class Element>
void putElements(QVEvent& event, const std::vector<Element>& elements) {
  std::memcpy(event.data, elements.data(), elements.size() * sizeof(Element));
  event.count = static_cast<std::uint32_t>(elements.size());
}

// 1024 ticks per second: seconds and ticks convert exactly.
inline constexpr double kBinaryTimeBase = 1.0 / 1024;

using Times = std::vector<std::uint64_t>;

inline Times queueTimes(const TriggerQueue& queue) {
  Times made;
  for (const auto& entry : queue) {
    made.push_back(entry.timestamp);
  }
  return made;
}

// The text of the QVAPIException the call throws.
inline std::string failureText(const std::function<void()>& call) {
  try {
    call();
  } catch (const QVAPIException& e) {
    return e.what();
  }
  return "no failure";
}

}  // namespace qvn::test
