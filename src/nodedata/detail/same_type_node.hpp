#pragma once

// The other node of a copy, transfer, cut or grid as the caller's own
// container type, or the refusal every such operation gives.

#include <type_traits>

#include "foundation/exception.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn::detail {

[[noreturn]] inline void refuseDifferentNodeTypes() {
  BOOST_THROW_EXCEPTION(QVAPIException("Nodes of different types cannot be transferred."));
}

// `node` as a qvData<T>; a node of another type or a null pointer is refused.
template <class T, class Node>
auto& sameTypeNode(Node* node) {
  using Typed = std::conditional_t<std::is_const_v<Node>, const qvData<T>, qvData<T>>;
  auto* typed = dynamic_cast<Typed*>(node);
  if (typed == nullptr) {
    refuseDifferentNodeTypes();
  }
  return *typed;
}

}  // namespace qvn::detail
