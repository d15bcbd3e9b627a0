#pragma once

#include <cstdint>
#include <string>

#include <kj/async.h>

#include "capnp/sink.hpp"
#include "qvn/session/session_protocol.capnp.h"

namespace qvn::capnp_session {

// The streaming capability one subscription hands to the kernel: every value
// the kernel pushes goes to the sink, in order, until the subscription's
// lifetime ends; from then on each push fails with DISCONNECTED "Client
// requested to unsubscribe from node <path>" and the sink is not touched.
// The values are not looked at: the sink files each by its own path.
// Owned by the RPC system; lives on the event-loop thread of its connection,
// like the sink.
class SubscriptionServer final : public qvn_capnp::StreamingHandle::Server {
 public:
  // unsubscribed resolves when the subscription's lifetime ends.
  SubscriptionServer(std::string path, Sink<qvn_capnp::AnnotatedValue::Reader>& sink,
                     kj::Promise<void> unsubscribed);

 protected:
  kj::Promise<void> sendValues(SendValuesContext context) override;

 private:
  Sink<qvn_capnp::AnnotatedValue::Reader>* sink_;
  std::string path_;
  kj::Promise<void> unsubscribed_;
};

}  // namespace qvn::capnp_session
