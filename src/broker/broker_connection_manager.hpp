#pragma once

#include <memory>
#include <string>
#include <vector>

#include "broker/broker_router.hpp"
#include "connection_factory/connection_makers.hpp"
#include "foundation/kj_asio/hopefully.hpp"
#include "paths/device_interface.hpp"
#include "paths/device_serial.hpp"
#include "paths/node_path.hpp"
#include "paths/node_paths.hpp"
#include "qvn/orchestrator/orchestrator.capnp.h"

namespace kj {
class Network;
class Timer;
}  // namespace kj

namespace qvn::kj_asio {
class RpcClient;
}  // namespace qvn::kj_asio

namespace qvn::broker {

class FairQueue;

// The library interface value that names no interface; asked for as unknown.
inline constexpr auto kNoDeviceInterface = static_cast<DeviceInterface>(16);

// Which kernel connections serve a path, some paths or a device. Answers
// from the routes it has made and asks the orchestrator only on a miss; a
// failure travels inside the result, never thrown at the caller. Used on the
// broker's event-loop thread only; a connection it hands out stays alive as
// long as its holder keeps it, also when its kernel is lost meanwhile.
class BrokerConnectionManager {
 public:
  using ConnectionRef = KernelConnection;
  using Connections = std::vector<ConnectionRef>;

  virtual ~BrokerConnectionManager() = default;
  // Ordered by kernel uid; empty when no route serves the path and it names
  // no device. A device without a route is looked up without a launch.
  virtual kj_asio::Hopefully<Connections> getServersForPath(const NodePath& path) = 0;
  // The distinct kernels of all paths, ordered by kernel uid; the lookups run
  // together and the first failure in path order wins.
  virtual kj_asio::Hopefully<Connections> getServersForPaths(const NodePaths& paths) = 0;
  // A device without a route is looked up with a launch allowed.
  virtual kj_asio::Hopefully<ConnectionRef> getServerFor(const DeviceSerial& serial,
                                                         const DeviceInterface& interface) = 0;
  virtual Connections getAllServers() = 0;
};

// Launches the manager over the orchestrator: asks it for the main kernel,
// connects that kernel and routes the server branch "qv" to it; resolves
// only then. On a failure no manager is left and no kernel stays connected.
kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> launchMainBrokerConnectionManager(
    const std::string& host, qvn_capnp::Orchestrator::Client orchestrator,
    std::unique_ptr<AsyncClientConnectionFactory> factory, QVAPIVersion_enum apiLevel);

// As above, with the kernel connections made on the network and timer of the
// loop; Cap'n Proto kernels deliver their subscribed values into the queue.
kj_asio::Hopefully<std::unique_ptr<BrokerConnectionManager>> launchBrokerConnectionManager(
    const std::string& host, kj_asio::RpcClient& orchestrator, kj::Network& network,
    kj::Timer& timer, FairQueue* fairQueue, QVAPIVersion_enum apiLevel, ConnectionMakers makers);

}  // namespace qvn::broker
