#pragma once

#include <cstddef>
#include <iterator>

#include "foundation/input_bounds.hpp"

namespace qvn {

// Dropping a json array or object takes memory (its destructor flattens the
// tree onto a heap stack), which ends the process while memory runs out.
// Emptying the tree from its leaves up takes none; levels past the document
// depth bound are left to the destructor.
template <class Json>
void dismantleJson(Json& value, std::size_t depth = 0) noexcept {
  if (depth > kMaxDocumentDepth) return;
  if (value.is_array()) {
    auto& items = *value.template get_ptr<typename Json::array_t*>();
    while (!items.empty()) {
      dismantleJson(items.back(), depth + 1);
      items.pop_back();
    }
  } else if (value.is_object()) {
    auto& members = *value.template get_ptr<typename Json::object_t*>();
    while (!members.empty()) {
      const auto last = std::prev(members.end());
      dismantleJson(last->second, depth + 1);
      members.erase(last);
    }
  }
}

// Empties a json tree however its scope ends.
template <class Json>
struct DismantledOnExit {
  Json& value;
  ~DismantledOnExit() { dismantleJson(value); }
};

}  // namespace qvn
