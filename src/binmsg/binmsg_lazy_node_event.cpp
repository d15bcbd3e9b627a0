#include "binmsg/binmsg_lazy_node_event.hpp"

#include <memory>

#include "binmsg/event_decoder.hpp"
#include "nodedata/node_data.hpp"

namespace qvn::binmsg {

BinmsgLazyNodeEvent::BinmsgLazyNodeEvent(const SessionRawSequence& message)
    : payload_(message.payload(), message.payloadEnd()),
      message_(message.type(), message.payloadLength(), message.reference(), payload_.data(),
               message.path(), message.sequenceNumber(), message.bufferId()) {}

void BinmsgLazyNodeEvent::decode(NodeDataVisitor& visitor) {
  // The data area is large and filled only as far as the values reach.
  const std::unique_ptr<QVEvent> event(new QVEvent);
  fillEvent(message_, *event);
  visitor.visit(*event);
}

}  // namespace qvn::binmsg
