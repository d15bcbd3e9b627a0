#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/functional/hash.hpp>
#include <kj/async.h>

#include "capnp_session/kernel_descriptor.hpp"
#include "connection/async_client_connection.hpp"
#include "foundation/kj_asio/task_sets.hpp"
#include "paths/device_serial.hpp"
#include "paths/node_path.hpp"
#include "paths/path_index.hpp"

namespace qvn::broker {

using capnp_session::KernelUid;

// The usual 36-character form of the uid.
std::string toString(const KernelUid& uid);

// A kernel connection as the broker hands it out. Shared, so that a request
// still pending on a kernel keeps its connection alive when the index
// forgets the kernel meanwhile.
using KernelConnection = std::shared_ptr<AsyncClientConnection>;

namespace detail {
// The route of one first path level.
struct IndexingNode {
  KernelUid uid;
  KernelConnection connection;
};

struct KernelUidHash {
  std::size_t operator()(const KernelUid& uid) const {
    return boost::hash_range(uid.value().begin(), uid.value().end());
  }
};
}  // namespace detail

// The broker's kernel connections, one per kernel uid, and the routes of
// first path levels ("qv", "dev1234") to them. A connection is forgotten,
// routes first, once the promise of its end handed to addConnection
// completes; a connection handed out before stays alive as long as its
// holder keeps it. Used on the broker's event-loop thread only; no locks.
class ConnectionsIndex {
 public:
  using ConnectionMap = std::map<KernelUid, KernelConnection>;

  // Keeps the connection unless one is owned under the uid already: then the
  // connection handed in is destroyed at once and disconnected dropped.
  void addConnection(const KernelUid& uid, std::unique_ptr<AsyncClientConnection> connection,
                     kj::Promise<void> disconnected);
  // Routes the first level of the path to the kernel; a kernel without a
  // connection gets no route (debug record only). Replaces an earlier route.
  void routePath(const std::string& path, const KernelUid& uid);
  void routeDevice(const DeviceSerial& serial, const KernelUid& uid);

  // Every owned connection once, in no particular order.
  std::vector<KernelConnection> all() const;
  // The kernels whose routes match the path's first level (as a glob when
  // it holds '*', all of them for "/"), ordered by uid.
  ConnectionMap connectionsForPath(const NodePath& path);
  // Null when none.
  KernelConnection connectionForDevice(const DeviceSerial& serial);
  KernelConnection findConnection(const KernelUid& uid) const;

 private:
  void removeConnection(const KernelUid& uid);

  std::unordered_map<KernelUid, KernelConnection, detail::KernelUidHash> connections_;
  PathIndex<detail::IndexingNode> routes_;
  kj_asio::ThrowingTaskSet watches_;
};

}  // namespace qvn::broker
