/*
 * Turns node paths into one subscription per leaf and ends them again. SubscriptionManager asks
 * the connection for the leaves of a path, checks the answer and passes the leaves to
 * SubscriptionManagerImpl, whose map of lifetime tokens records what is subscribed. A token enters
 * the map only after the connection reports success, and leaves it before the kernel is told of
 * the end.
 */
#include "capnp_session/subscription_manager.hpp"

#include "foundation/exception.hpp"
#include "foundation/kj_asio/join_promises.hpp"
#include "paths/path_helpers.hpp"

namespace qvn::capnp_session {
namespace {

using kj_asio::Hopefully;
using Paths = std::vector<std::string>;

// recursive, absolute, leaves only, gettable only; and subscribed only.
constexpr std::uint32_t kSubscribableLeaves = 0x87;
// The subscribable flags 0x87 plus the bit 0x20, which restricts the listing to subscribed leaves.
constexpr std::uint32_t kSubscribedLeaves = 0xA7;

// Makes a continuation for listNodes. It copies the path text, since the NodePath may be gone when
// the answer arrives.
auto checkNonEmptyListNodes(const NodePath& path) {
  return [text = path.str()](Paths&& leaves) -> Paths {
    if (leaves.empty()) {
      BOOST_THROW_EXCEPTION(ApiNotFoundException(text));
    }
    return kj::mv(leaves);
  };
}

// Nothing subscribed below the path is fine when the path has wildcards or
// exists at all.
auto unsubscribedPathExists(const NodePath& path, AsyncCapnpConnection& connection) {
  // The connection is captured by reference and used once the first listing has arrived, so it
  // must outlive the promise.
  return [text = path.str(), &connection](Paths&& leaves) -> Hopefully<Paths> {
    if (!leaves.empty() || containsWildcard(text)) {
      return utils::ts::ExceptionOr<Paths>(kj::mv(leaves));
    }
    // An empty first listing does not tell an unknown path from one without subscriptions. Listing
    // again without the subscribed bit does: leaves found here mean that there was simply nothing
    // to end.
    return connection.listNodes(text, kSubscribableLeaves).ifOk([text](Paths&& existing) {
      if (existing.empty()) {
        BOOST_THROW_EXCEPTION(ApiNotFoundException(text));
      }
      return Paths();
    });
  };
}

}  // namespace

namespace detail {

SubscriptionManagerImpl::SubscriptionManagerImpl(AsyncCapnpConnection& connection,
                                                 Sink<qvn_capnp::AnnotatedValue::Reader>& sink)
    : connection_(connection), sink_(sink) {}

Hopefully<void> SubscriptionManagerImpl::subscribeToPath(const std::string& leafPath) {
  // Finds finished subscriptions only. Two overlapping calls for one leaf both pass this check and
  // both reach the connection.
  if (lifetimes_.count(leafPath) != 0) {
    return Hopefully<void>::fromResult({});
  }
  return connection_.subscribe(leafPath, sink_).ifOk(
      [this, leafPath](SubscriptionLifetime&& lifetime) {
        // A second subscribe of the leaf that arrived first keeps its token;
        // this one is dropped, which ends its deliveries.
        lifetimes_.emplace(leafPath, kj::mv(lifetime));
      });
}

Paths SubscriptionManagerImpl::unsubscribePaths(const Paths& leafPaths) {
  Paths ended;
  for (const std::string& leaf : leafPaths) {
    // Erasing the token ends the deliveries. If only b of the leaves a and b has a token, the
    // result is just b.
    if (lifetimes_.erase(leaf) != 0) {
      ended.push_back(leaf);
    }
  }
  if (!ended.empty()) {
    // The task set keeps the promise alive; dropping a kj promise would cancel the request.
    tasks_.fireAndForget(connection_.unsubscribe(ended));
  }
  return ended;
}

}  // namespace detail

SubscriptionManager::SubscriptionManager(AsyncCapnpConnection& connection,
                                         Sink<qvn_capnp::AnnotatedValue::Reader>& sink)
    : connection_(connection), impl_(connection, sink) {}

Hopefully<void> SubscriptionManager::subscribe(const NodePath& path) {
  return connection_.listNodes(path.str(), kSubscribableLeaves)
      .ifOk(checkNonEmptyListNodes(path))
      .ifOk([this](Paths&& leaves) {
        // A kj array builder cannot grow, so it gets room for exactly one promise per leaf. The
        // subscriptions are all started before any is awaited.
        auto joined = kj::heapArrayBuilder<kj::Promise<utils::ts::ExceptionOr<void>>>(
            leaves.size());
        for (const std::string& leaf : leaves) {
          joined.add(impl_.subscribeToPath(leaf));
        }
        return kj_asio::joinPromises(joined.finish());
      });
}

Hopefully<Paths> SubscriptionManager::unsubscribe(const NodePath& path) {
  return connection_.listNodes(path.str(), kSubscribedLeaves)
      .ifOk(unsubscribedPathExists(path, connection_))
      .ifOk([this](Paths&& leaves) { return impl_.unsubscribePaths(leaves); });
}

}  // namespace qvn::capnp_session
