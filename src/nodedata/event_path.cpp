/*
 * Reads, writes and checks the header fields of an event: value type, count and path. The path is
 * a fixed-size field, so reading is bounded by its size and writing cuts to fit.
 */
#include "nodedata/event_path.hpp"

#include <algorithm>
#include <cstring>
#include <locale>

#include "foundation/exception.hpp"

namespace qvn {

std::string eventPath(const QVEvent& event) {
  return std::string(event.path, strnlen(event.path, sizeof(event.path)));
}

std::string eventPathLowerCase(const QVEvent& event) {
  std::string path = eventPath(event);
  // front() and back() are undefined on an empty string, so an empty path skips the conversion.
  if (!path.empty()) {
    std::use_facet<std::ctype<char>>(std::locale()).tolower(&path.front(), &path.back() + 1);
  }
  return path;
}

bool eventHasData(const QVEvent& event) {
  return event.valueType != QV_VALUE_TYPE_NONE && event.count > 0;
}

void clearEvent(QVEvent& event) {
  event.valueType = QV_VALUE_TYPE_NONE;
  event.count = 0;
  event.path[0] = '\0';
}

void setEventPath(QVEvent& event, std::string_view path) {
  // One byte is held back for the terminating NUL.
  const std::size_t length = std::min(path.size(), sizeof(event.path) - 1);
  // Converts ASCII letters only, whatever the locale, unlike eventPathLowerCase.
  std::transform(path.begin(), path.begin() + length, event.path, [](char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  });
  event.path[length] = '\0';
}

void refuseEventCount(const QVEvent& event, std::size_t elementSize) {
  BOOST_THROW_EXCEPTION(QVAPIException(
      "Value count '" + std::to_string(event.count) + "' of the event from '" + eventPath(event) +
      "' exceeds the " + std::to_string(QV_EVENT_DATA_SIZE / elementSize) + " values of " +
      std::to_string(elementSize) + " bytes that its data area holds."));
}

}  // namespace qvn
