#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "binmsg/session_raw_sequence.hpp"
#include "connection/lazy_node_event.hpp"
#include "qvn/qv_types.h"

namespace qvn::binmsg {

// The event that the values of one get are decoded into, one value after the
// other: its data area is large, and a long vector arrives as many small
// frames.
struct DecodeScratch {
  std::unique_ptr<QVEvent> event;
};

// The value of one node from a multi-node get. Keeps its own copy of the data
// message, so that it stays valid after the connection has read on, closed or
// gone; decode hands all values out at once. The values of one get share
// their scratch event.
class BinmsgLazyNodeEvent final : public LazyNodeEvent {
 public:
  BinmsgLazyNodeEvent(const SessionRawSequence& message, std::shared_ptr<DecodeScratch> scratch);

  // Fills an event from the message and hands it to the visitor's event
  // operation.
  void decode(NodeDataVisitor& visitor) override;
  bool hasMore() const override { return false; }

 private:
  std::vector<std::uint8_t> payload_;
  SessionRawSequence message_;
  std::shared_ptr<DecodeScratch> scratch_;
};

}  // namespace qvn::binmsg
