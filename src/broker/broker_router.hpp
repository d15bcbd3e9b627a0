#pragma once

#include <memory>
#include <string>
#include <vector>

#include "broker/connections_index.hpp"
#include "capnp_session/kernel_descriptor.hpp"
#include "connection_factory/async_client_connection_factory.hpp"

namespace qvn::broker {

// The connections of one broker to its data-server kernels: hands out the
// connection it has for a kernel or opens one through the factory, keeps it
// in its index with the promise of its end, and logs that end. The end of a
// kernel connection is never an error to a caller: the connection and its
// routes are forgotten. Used on the broker's event-loop thread only.
class BrokerRouter {
 public:
  using ConnectionRef = KernelConnection;

  // Kernels that are not remote are dialled under the orchestrator's host.
  BrokerRouter(std::string orchestratorHost, std::unique_ptr<AsyncClientConnectionFactory> factory,
               QVAPIVersion_enum apiLevel);

  // The indexed connection of the kernel, or a new one.
  kj_asio::Hopefully<ConnectionRef> connectionForKernel(
      const capnp_session::KernelDescriptor& descriptor);
  // Opens and indexes a connection. When another connection of the same
  // kernel was indexed meanwhile, that one is the result and the new one is
  // closed.
  kj_asio::Hopefully<ConnectionRef> newConnection(const capnp_session::KernelDescriptor& descriptor);

  void routePath(const std::string& name, const KernelUid& uid);
  void routeDevice(const DeviceSerial& serial, const KernelUid& uid);
  std::vector<ConnectionRef> allConnections() const;
  ConnectionsIndex::ConnectionMap connectionsForPath(const NodePath& path);
  // Null when no route serves the device.
  KernelConnection connectionForDevice(const DeviceSerial& serial);

 private:
  std::string orchestratorHost_;
  std::unique_ptr<AsyncClientConnectionFactory> connectionFactory_;
  ConnectionsIndex connectionsIndex_;
  QVAPIVersion_enum apiLevel_;
};

}  // namespace qvn::broker
