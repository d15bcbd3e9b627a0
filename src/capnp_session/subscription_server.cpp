#include "capnp_session/subscription_server.hpp"

#include <cctype>

#include "foundation/logging/log_record.hpp"

namespace qvn::capnp_session {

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
    if (!isOwnPath(value.getMetadata().getPath())) {
      dropForeign(value.getMetadata().getPath());
      continue;
    }
    sink_->put(value);
  }
  return kj::READY_NOW;
}

// Node paths are ASCII; a per-byte comparison keeps locales out of the
// per-value work.
bool SubscriptionServer::isOwnPath(capnp::Text::Reader path) const {
  if (path.size() != path_.size()) {
    return false;
  }
  for (std::size_t i = 0; i < path_.size(); ++i) {
    const auto a = static_cast<unsigned char>(path[i]);
    const auto b = static_cast<unsigned char>(path_[i]);
    if (a != b && std::tolower(a) != std::tolower(b)) {
      return false;
    }
  }
  return true;
}

void SubscriptionServer::dropForeign(capnp::Text::Reader path) {
  if (droppedForeignValues_++ == 0) {
    logging::LogRecord(logging::warning)
        << "Dropped a value of path '" << path.cStr() << "' pushed for the subscription of '"
        << path_ << "'; further such values of this subscription are dropped without a record.";
  }
}

}  // namespace qvn::capnp_session
