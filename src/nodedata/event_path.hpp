#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "qvn/qv_types.h"

// The header helpers of QVEvent, shared by every producer and consumer.

namespace qvn {

// The event's path as it stands (no case conversion), ending at its first NUL
// or at the end of the path field when a sender left out the NUL.
std::string eventPath(const QVEvent& event);
// The same in lower case (default locale).
std::string eventPathLowerCase(const QVEvent& event);

// A value type other than none and at least one element.
bool eventHasData(const QVEvent& event);
// Empties type, count and path; the data area is left as it is.
void clearEvent(QVEvent& event);
// Writes the path into the event in upper case, cut to the path field with
// its terminating NUL.
void setEventPath(QVEvent& event, std::string_view path);

// Throws QVAPIException naming the path when the event's count of elements
// of `elementSize` bytes does not fit its data area.
void refuseEventCount(const QVEvent& event, std::size_t elementSize);
inline void requireEventCount(const QVEvent& event, std::size_t elementSize) {
  if (event.count > QV_EVENT_DATA_SIZE / elementSize) {
    refuseEventCount(event, elementSize);
  }
}

}  // namespace qvn
