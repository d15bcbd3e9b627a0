#pragma once

// The other node of a copy, transfer, cut or grid as the caller's own
// container type, or the refusal every such operation gives.

#include <type_traits>

#include "foundation/exception.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn::detail {

[[noreturn]] inline void refuseDifferentNodeTypes(const boost::source_location& where) {
  boost::throw_exception(QVAPIException("Nodes of different types cannot be transferred."), where);
}

// `node` as a qvData<T>; a node of another type or a null pointer is refused
// as from `where`, the operation the caller called.
template <class T, class Node>
auto& sameTypeNode(Node* node, const boost::source_location& where) {
  using Typed = std::conditional_t<std::is_const_v<Node>, const qvData<T>, qvData<T>>;
  auto* typed = dynamic_cast<Typed*>(node);
  if (typed == nullptr) {
    refuseDifferentNodeTypes(where);
  }
  return *typed;
}

}  // namespace qvn::detail
