#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/broker_connection_manager.hpp"
#include "broker/fair_queue.hpp"
#include "capnp_session/rpc_client.hpp"

namespace qvn::broker {

// The engine behind a broker connection: sends each request to the kernel
// connections that serve it. Owns the fair queue, the orchestrator's RPC
// client and the connection manager, destroyed in reverse order so that no
// kernel delivers into a queue that is gone. Continuations hold a plain
// pointer to it: it must outlive the requests it has started. Used on the
// broker's event-loop thread only; no locks.
class Broker {
 public:
  using ConnectionRef = BrokerConnectionManager::ConnectionRef;

  Broker(std::unique_ptr<FairQueue> fairQueue, std::unique_ptr<kj_asio::RpcClient> orchestratorClient,
         std::unique_ptr<BrokerConnectionManager> connectionManager);
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Throws QVAPIException for a path the command cannot take to one kernel:
  // one without a level, or with '*' in its first level.
  static void isPathAcceptable(const NodePath& path, const std::string& command);

  // The kernel connection that serves the path; with several, the one of
  // the highest kernel uid.
  kj_asio::Hopefully<ConnectionRef> connectionFor(const NodePath& path, const std::string& command);

  kj_asio::Hopefully<std::vector<std::uint8_t>> getBinaryData(const NodePath& path);
  kj_asio::Hopefully<void> subscribe(const NodePath& path);
  // The device's kernel is looked up with a launch allowed.
  kj_asio::Hopefully<void> connectDevice(const DeviceSerial& serial, DeviceInterface interface,
                                         const std::string& parameters);
  kj_asio::Hopefully<void> disconnectDevice(const DeviceSerial& serial);
  // A sync of the device's kernel whose time stamps are dropped.
  kj_asio::Hopefully<void> echoDevice(const DeviceSerial& serial);

  FairQueue& fairQueue() { return *fairQueue_; }

 private:
  std::unique_ptr<FairQueue> fairQueue_;
  std::unique_ptr<kj_asio::RpcClient> orchestratorClient_;
  std::unique_ptr<BrokerConnectionManager> connectionManager_;
};

}  // namespace qvn::broker
