#include "binmsg/binmsg_lazy_node_event.hpp"

#include <utility>

#include "binmsg/event_decoder.hpp"
#include "nodedata/node_data.hpp"

namespace qvn::binmsg {

BinmsgLazyNodeEvent::BinmsgLazyNodeEvent(const SessionRawSequence& message,
                                         std::shared_ptr<DecodeScratch> scratch)
    : payload_(message.payload(), message.payloadEnd()),
      message_(message.type(), message.payloadLength(), message.reference(), payload_.data(),
               message.path(), message.sequenceNumber(), message.bufferId()),
      scratch_(std::move(scratch)) {}

void BinmsgLazyNodeEvent::decode(NodeDataVisitor& visitor) {
  // Taken out while in use: a decode inside the visitor gets an event of its own.
  std::unique_ptr<QVEvent> event = std::move(scratch_->event);
  if (!event) {
    // Filled only as far as the values reach.
    event.reset(new QVEvent);
  }
  fillEvent(message_, *event);
  visitor.visit(*event);
  scratch_->event = std::move(event);
}

}  // namespace qvn::binmsg
