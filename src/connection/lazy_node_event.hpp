#pragma once

namespace qvn {

class NodeDataVisitor;

// The value of one node as received, decoded only when asked. A caller
// decodes, consumes what the visitor got, and decodes again while hasMore
// answers true. Used by the thread that received it.
class LazyNodeEvent {
 public:
  virtual ~LazyNodeEvent() = default;
  // Hands the values held so far to the visitor.
  virtual void decode(NodeDataVisitor& visitor) = 0;
  // True while values remain that the last decode did not hand out.
  virtual bool hasMore() const = 0;
};

}  // namespace qvn
