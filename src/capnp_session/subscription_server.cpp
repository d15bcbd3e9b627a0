/*
 * Passes the values the kernel pushes on to a sink until the unsubscribed promise resolves and
 * clears the sink pointer, which sendValues checks on each call.
 */
#include "capnp_session/subscription_server.hpp"

namespace qvn::capnp_session {

// eagerlyEvaluate runs the continuation although nobody waits for unsubscribed_. Destroying the
// server cancels that promise, so the captured this cannot dangle.
SubscriptionServer::SubscriptionServer(std::string path,
                                       Sink<qvn_capnp::AnnotatedValue::Reader>& sink,
                                       kj::Promise<void> unsubscribed)
    : sink_(&sink),
      path_(std::move(path)),
      unsubscribed_(unsubscribed.then([this] { sink_ = nullptr; }).eagerlyEvaluate(nullptr)) {}

kj::Promise<void> SubscriptionServer::sendValues(SendValuesContext context) {
  if (sink_ == nullptr) {
    return kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__,
                         kj::str("Client requested to unsubscribe from node ", path_.c_str()));
  }
  for (const auto value : context.getParams().getValues()) {
    sink_->put(value);
  }
  return kj::READY_NOW;
}

}  // namespace qvn::capnp_session
