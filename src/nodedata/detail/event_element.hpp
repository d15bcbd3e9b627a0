#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include "foundation/exception.hpp"
#include "qvn/qv_types.h"

namespace qvn::detail {

// Element `index` of an event's data area read as the C record Element. An
// index whose element would reach past the data area is refused, so that a
// count taken from a server can never make a record read beyond the event.
template <class Element>
Element eventElement(const QVEvent& event, std::size_t index) {
  if (index >= QV_EVENT_DATA_SIZE / sizeof(Element)) {
    BOOST_THROW_EXCEPTION(QVAPIException("Element index '" + std::to_string(index) +
                                         "' lies outside the event data area."));
  }
  Element element;
  std::memcpy(&element, event.data + index * sizeof(Element), sizeof(Element));
  return element;
}

}  // namespace qvn::detail
