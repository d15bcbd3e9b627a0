/*
 * Splits one reply holding many results into separately decodable events. toLazyNodeEvents moves
 * the reply into shared custody and gives each event an index; a decode then looks up that entry
 * and writes it into an event through a StreamValueView. The view stays with the event object, so
 * repeated decodes walk through a long vector block by block until hasMore turns false.
 */
#include "capnp_session/capnp_lazy_node_event.hpp"

#include "capnp_session/event_writers.hpp"
#include "capnp_session/value_readers.hpp"
#include "foundation/exception.hpp"
#include "nodedata/node_data.hpp"

namespace qvn::capnp_session {
namespace {

using ValueResult = qvn_capnp::Result<qvn_capnp::AnnotatedValue, qvn_capnp::Error>;

}  // namespace

CapnProtoLazyNodeEvent::CapnProtoLazyNodeEvent(SharedReply response, std::uint64_t index)
    : response_(std::move(response)), index_(index) {}

void CapnProtoLazyNodeEvent::fillEvent(QVEvent& event) {
  const ValueResult::Reader entry = (**response_).getResult()[static_cast<capnp::uint>(index_)];
  switch (entry.which()) {
    case ValueResult::OK:
      // Created once and kept: the view counts the bytes delivered, so a fresh one per call would
      // start a vector over at its first block.
      if (!view_) {
        view_.emplace(entry.getOk());
      }
      fillEventFromValue(*view_, event);
      return;
    case ValueResult::ERR:
      event.valueType = QV_VALUE_TYPE_NONE;
      rethrowServerError(entry.getErr());
  }
  BOOST_THROW_EXCEPTION(Exception("Result::Reader contains an unknown union alternative"));
}

bool CapnProtoLazyNodeEvent::hasMoreData() const { return !view_ || !view_->isExhausted(); }

void CapnProtoLazyNodeEvent::decode(NodeDataVisitor& visitor) {
  // The data area is large and filled only as far as the value reaches.
  const std::unique_ptr<QVEvent> event(new QVEvent);
  fillEvent(*event);
  visitor.visit(*event);
}

std::vector<std::unique_ptr<LazyNodeEvent>> toLazyNodeEvents(
    kj_asio::GarbageCollector& garbageCollector, GetValuesReply response) {
  if (!response.hasResult()) {
    throwEmptyResponse();
  }
  // Counted here because kj::mv below gives the reply away.
  const capnp::uint entries = response.getResult().size();
  auto shared = std::make_shared<kj_asio::CrossThreadUniquePtr<GetValuesReply>>(
      garbageCollector.doTakeIntoCustody(std::make_unique<GetValuesReply>(kj::mv(response))));
  std::vector<std::unique_ptr<LazyNodeEvent>> events;
  events.reserve(entries);
  for (capnp::uint i = 0; i < entries; ++i) {
    events.push_back(std::make_unique<CapnProtoLazyNodeEvent>(shared, i));
  }
  return events;
}

}  // namespace qvn::capnp_session
