#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <capnp/capability.h>

#include "connection/lazy_node_event.hpp"
#include "connection/stream_value.hpp"
#include "foundation/kj_asio/garbage_collector.hpp"
#include "qvn/qv_types.h"
#include "qvn/session/session_protocol.capnp.h"

namespace qvn::capnp_session {

using GetValuesReply = capnp::Response<qvn_capnp::Session::GetValuesResults>;
using SharedReply = std::shared_ptr<kj_asio::CrossThreadUniquePtr<GetValuesReply>>;

// One entry of a getValues reply, decoded into an event only when asked. The
// events of one reply share it; the last one to go lets the reply be released
// on the event-loop thread that received it. Made on that thread, then used
// by one other thread at a time; the reply is only read.
class CapnProtoLazyNodeEvent final : public LazyNodeEvent {
 public:
  CapnProtoLazyNodeEvent(SharedReply response, std::uint64_t index);

  // Writes the entry (the next block of a long vector) at API level 6. An err
  // entry sets valueType 0 and throws ApiServerException with the server's
  // code and text.
  void fillEvent(QVEvent& event);
  // True until the first fill, then while a vector has blocks left.
  bool hasMoreData() const;

  // Fills one event and hands it to the visitor.
  void decode(NodeDataVisitor& visitor) override;
  bool hasMore() const override { return hasMoreData(); }

 private:
  SharedReply response_;
  std::uint64_t index_;
  std::optional<StreamValueView> view_;
};

// One event per entry of the reply, in order; the reply goes into the
// collector's custody. A reply without result list is an empty reply.
std::vector<std::unique_ptr<LazyNodeEvent>> toLazyNodeEvents(
    kj_asio::GarbageCollector& garbageCollector, GetValuesReply response);

}  // namespace qvn::capnp_session
