#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/broker_connection_manager.hpp"
#include "broker/fair_queue.hpp"
#include "capnp_session/rpc_client.hpp"
#include "connection/json_string.hpp"
#include "connection/lazy_node_event.hpp"
#include "connection/sync_timestamp.hpp"
#include "foundation/transfer_callbacks.hpp"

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

  // Fan-out: the same request to every kernel concerned at once, the answers
  // joined in kernel order; the first failure in that order wins. A path
  // without a level or with '*' in its first level first connects every
  // device the main kernel lists.
  kj_asio::Hopefully<std::vector<std::string>> listNodes(const NodePaths& paths,
                                                         std::uint32_t flags);
  kj_asio::Hopefully<JsonString> listNodesJson(const NodePaths& paths, std::uint32_t flags);
  kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const NodePaths& paths,
                                                                           std::uint32_t flags);
  // Asks the kernels that serve devices; each kernel's queued values older
  // than its devices' sync stamps are dropped as soon as it answers.
  kj_asio::Hopefully<std::vector<SyncTimestamp>> sync();
  // Every kernel that serves the path; wildcards allowed in every level.
  kj_asio::Hopefully<std::vector<std::string>> unsubscribe(const NodePath& path);
  kj_asio::Hopefully<bool> hasTransactionSupport() const;
  // Refuses a mix of older-family and newer kernels.
  kj_asio::Hopefully<bool> isKrtServer() const;
  kj_asio::Hopefully<void> beginTransaction();
  kj_asio::Hopefully<void> endTransaction();
  kj_asio::Hopefully<void> updateDevices();
  kj_asio::Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback);
  kj_asio::Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback);

  // Clears the event, then fills it with the next data of one path: from the
  // fair queue, or from a kernel that keeps its subscribed values itself
  // (those take turns, one at a time, so two never write into one event).
  // Succeeds with the empty event at the time-out; fails at once when the
  // orchestrator link has ended and no data came first.
  kj_asio::Hopefully<void> poll(QVEvent& event, std::chrono::milliseconds timeout);
  // Completes when the orchestrator link ends.
  kj_asio::Hopefully<void> onDisconnect();

  FairQueue& fairQueue() { return *fairQueue_; }

 private:
  using Connections = BrokerConnectionManager::Connections;

  kj_asio::Hopefully<Connections> getServersForPaths(const NodePaths& paths);
  kj_asio::Hopefully<void> makeConnectionsForAllDevices();
  // Drops the queued values of each synced device older than its stamp.
  void filterOldPollData(const std::vector<SyncTimestamp>& stamps);
  // The kernels whose subscribed values only their own poll fetches.
  Connections pollingConnections() const;
  kj_asio::Hopefully<void> pollData(QVEvent& event, kj::TimePoint deadline);
  kj_asio::Hopefully<void> sweep(QVEvent& event, std::vector<const AsyncClientConnection*> sources,
                                 kj::TimePoint deadline);
  kj_asio::Hopefully<void> waitTurn(QVEvent& event, kj::TimePoint deadline);
  static kj_asio::Hopefully<void> pollKernel(const ConnectionRef& kernel, QVEvent& event,
                                             std::chrono::milliseconds timeout);
  // Fair-queue values only, until the deadline.
  kj_asio::Hopefully<void> populateUntil(QVEvent& event, kj::TimePoint deadline);
  ConnectionRef pollingConnection(const AsyncClientConnection* source) const;
  template <class F>
  auto everyKernel(F call) const;

  std::unique_ptr<FairQueue> fairQueue_;
  std::unique_ptr<kj_asio::RpcClient> orchestratorClient_;
  std::unique_ptr<BrokerConnectionManager> connectionManager_;
  // The source that filled the last event (null: the fair queue) and the
  // kernel that waited last; only compared, never used.
  const AsyncClientConnection* lastServed_ = nullptr;
  const AsyncClientConnection* lastWaited_ = nullptr;
};

// The request on a kernel connection, keeping that connection alive until
// the request settles: a kernel lost meanwhile is not destroyed under it.
template <class T>
kj_asio::Hopefully<T> keepingKernel(const KernelConnection& kernel, kj_asio::Hopefully<T> request) {
  return kj::mv(request).attach(KernelConnection(kernel));
}

// The connections, unless there are none: then Exception "No
// ClientConnection found for path " and the path.
BrokerConnectionManager::Connections foundConnection(const NodePath& path,
                                                     BrokerConnectionManager::Connections found);

}  // namespace qvn::broker
