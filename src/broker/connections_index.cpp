/*
 * Keeps the kernel connections by uid, together with a path tree that routes first path levels to
 * them. A connection has to be added before it can be routed, and each route then holds its own
 * shared pointer beside the one in the connection map. The promise handed in with a connection
 * drives the cleanup: when it resolves, the kernel's routes are collected and erased, and only
 * then the connection entry.
 */
#include "broker/connections_index.hpp"

#include <boost/uuid/uuid_io.hpp>

#include "foundation/logging/log_record.hpp"

namespace qvn::broker {
namespace {

using Node = PathIndexNode<detail::IndexingNode>;

// The paths of every node routed to one kernel.
struct PathsOfKernel {
  const KernelUid& uid;
  std::vector<std::string> paths;

  void operator()(Node& node, PathLevelSpan, const MatchOptions& options) {
    if (node.value.uid == uid) {
      paths.push_back(node.path());
    }
    // The empty span makes the walk go on to the nodes below this one, whether or not this one
    // matched.
    node.forEachMatch(PathLevelSpan(), *this, options);
  }
};

// The kernels of the first level a walk matches; it never descends.
struct KernelsOfPath {
  ConnectionsIndex::ConnectionMap result;

  void operator()(Node& node, PathLevelSpan, const MatchOptions&) {
    if (node.value.connection != nullptr) {
      // Two devices on the same kernel give one entry, since emplace leaves an existing uid alone.
      result.emplace(node.value.uid, node.value.connection);
    }
  }
};

}  // namespace

std::string toString(const KernelUid& uid) { return boost::uuids::to_string(uid.value()); }

void ConnectionsIndex::addConnection(const KernelUid& uid,
                                     std::unique_ptr<AsyncClientConnection> connection,
                                     kj::Promise<void> disconnected) {
  if (connections_.count(uid) != 0) {
    // The wait for its end may refer to the connection: it goes first.
    kj::Promise<void> dropped = kj::mv(disconnected);
    // The local dropped is destroyed before the parameter connection, which gives the needed
    // order.
    return;
  }
  connections_.emplace(uid, std::move(connection));
  // The uid is captured by value because removeConnection still reads it while erasing the entries
  // that hold other copies. As the last member declared, watches_ is destroyed first, before the
  // connections its waits may refer to.
  watches_.add(disconnected.then([this, uid] { removeConnection(uid); }));
}

void ConnectionsIndex::routePath(const std::string& path, const KernelUid& uid) {
  KernelConnection connection = findConnection(uid);
  if (connection == nullptr) {
    logging::LogRecord(logging::debug) << "Cannot route requests for " << path << " to "
                                       << toString(uid) << ". There's no kernel with such id.";
    return;
  }
  // An existing node is reused and its value overwritten, which is how a later route replaces an
  // earlier one.
  routes_.emplace(path).first.value = detail::IndexingNode{uid, std::move(connection)};
}

void ConnectionsIndex::routeDevice(const DeviceSerial& serial, const KernelUid& uid) {
  routePath(serial.toLowercaseString(), uid);
}

std::vector<KernelConnection> ConnectionsIndex::all() const {
  std::vector<KernelConnection> result;
  result.reserve(connections_.size());
  for (const auto& entry : connections_) {
    result.push_back(entry.second);
  }
  return result;
}

ConnectionsIndex::ConnectionMap ConnectionsIndex::connectionsForPath(const NodePath& path) {
  const std::vector<std::string_view> levels = pathLevelList(path.str());
  KernelsOfPath visitor;
  routes_.root().forEachMatch(PathLevelSpan(levels), visitor,
                              MatchOptions{IncludeHidden(false), true, true});
  return std::move(visitor.result);
}

// Looks up the same lower-case form that routeDevice stores, so "DEV1234" finds "dev1234".
KernelConnection ConnectionsIndex::connectionForDevice(const DeviceSerial& serial) {
  const Node* node = findNode(routes_, serial.toLowercaseString());
  return node != nullptr ? node->value.connection : nullptr;
}

KernelConnection ConnectionsIndex::findConnection(const KernelUid& uid) const {
  const auto found = connections_.find(uid);
  return found != connections_.end() ? found->second : nullptr;
}

void ConnectionsIndex::removeConnection(const KernelUid& uid) {
  PathsOfKernel visitor{uid, {}};
  // Hidden nodes are included, unlike in connectionsForPath, so that their routes go too. The
  // paths are gathered first because erasing would change the tree during the walk.
  routes_.root().forEachMatch(PathLevelSpan(), visitor,
                              MatchOptions{IncludeHidden(true), true, false});
  for (const std::string& path : visitor.paths) {
    routes_.erase(path);
  }
  connections_.erase(uid);
}

}  // namespace qvn::broker
