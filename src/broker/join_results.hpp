#pragma once

#include <iterator>
#include <utility>
#include <vector>

#include "connection/json_string.hpp"

namespace qvn::broker {

// The reduce steps of the broker's fan-out: the kernels' answers in kernel
// order, joined into the one answer the caller expects.
struct JoinResults {
  // The first kernel's elements, then the second's, and so on; moved, neither
  // sorted nor de-duplicated.
  template <class T>
  std::vector<T> operator()(std::vector<std::vector<T>>&& parts) const {
    std::vector<T> joined;
    for (std::vector<T>& part : parts) {
      if (joined.empty()) {
        joined = std::move(part);
      } else {
        joined.insert(joined.end(), std::make_move_iterator(part.begin()),
                      std::make_move_iterator(part.end()));
      }
    }
    return joined;
  }

  // The members of all listings in one object. Starts from the empty object
  // and skips answers without members, so the result stays valid JSON even
  // when a kernel answers with an empty text or none answers at all.
  JsonString operator()(std::vector<JsonString>&& parts) const {
    JsonString joined;
    for (const JsonString& part : parts) {
      joined.append(part);
    }
    return joined;
  }
};

}  // namespace qvn::broker
