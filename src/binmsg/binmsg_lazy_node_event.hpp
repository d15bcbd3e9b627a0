#pragma once

#include <cstdint>
#include <vector>

#include "binmsg/session_raw_sequence.hpp"
#include "connection/lazy_node_event.hpp"

namespace qvn::binmsg {

// The value of one node from a multi-node get. Keeps its own copy of the data
// message, so that it stays valid after the connection has read on, closed or
// gone; decode hands all values out at once.
class BinmsgLazyNodeEvent final : public LazyNodeEvent {
 public:
  explicit BinmsgLazyNodeEvent(const SessionRawSequence& message);

  // Fills an event from the message and hands it to the visitor's event
  // operation.
  void decode(NodeDataVisitor& visitor) override;
  bool hasMore() const override { return false; }

 private:
  std::vector<std::uint8_t> payload_;
  SessionRawSequence message_;
};

}  // namespace qvn::binmsg
