#pragma once

#include <map>
#include <string>
#include <vector>

#include "capnp_session/async_capnp_connection.hpp"
#include "foundation/kj_asio/task_sets.hpp"
#include "paths/node_path.hpp"

namespace qvn::capnp_session {

namespace detail {

// The live subscriptions of one manager, one per leaf path.
class SubscriptionManagerImpl {
 public:
  SubscriptionManagerImpl(AsyncCapnpConnection& connection,
                          Sink<qvn_capnp::AnnotatedValue::Reader>& sink);

  // Subscribes the leaf unless it is subscribed already.
  kj_asio::Hopefully<void> subscribeToPath(const std::string& leafPath);
  // Ends the deliveries of those leaves that are subscribed, at once, and
  // tells the kernel afterwards without waiting; returns those leaves.
  std::vector<std::string> unsubscribePaths(const std::vector<std::string>& leafPaths);

 private:
  AsyncCapnpConnection& connection_;
  Sink<qvn_capnp::AnnotatedValue::Reader>& sink_;
  std::map<std::string, SubscriptionLifetime> lifetimes_;
  kj_asio::LoggingTaskSet tasks_;
};

}  // namespace detail

// The subscriptions one session holds on its kernel. A path may name a subtree
// or hold wildcards; the kernel subscribes leaves, so the manager expands a
// path into the leaves the kernel lists and keeps one subscription per leaf.
// Every value of every subscription goes to the sink. Destroying the manager
// ends all deliveries and sends nothing. Used on the event-loop thread of the
// connection, which outlives it; its results must not be awaited after it is
// gone.
class SubscriptionManager {
 public:
  SubscriptionManager(AsyncCapnpConnection& connection,
                      Sink<qvn_capnp::AnnotatedValue::Reader>& sink);

  // ApiNotFoundException when the path lists no leaf; otherwise the first
  // failing leaf's failure, if any (the subscribed leaves stay subscribed).
  kj_asio::Hopefully<void> subscribe(const NodePath& path);
  // The leaves whose subscription this call ended, in the kernel's order. A
  // path without wildcard that the kernel does not know is
  // ApiNotFoundException.
  kj_asio::Hopefully<std::vector<std::string>> unsubscribe(const NodePath& path);

 private:
  AsyncCapnpConnection& connection_;
  detail::SubscriptionManagerImpl impl_;
};

}  // namespace qvn::capnp_session
