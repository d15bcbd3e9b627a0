#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <kj/async.h>

#include "broker/broker.hpp"
#include "capnp_session/rpc_handshake.hpp"
#include "connection/async_client_connection.hpp"
#include "connection_factory/connection_makers.hpp"

namespace kj {
class Network;
class Timer;
}  // namespace kj

namespace qvn::broker {

// The connection that lets one session span the data-server kernels an
// orchestrator names. connect dials the orchestrator, checks its hello, puts
// an RPC client on the stream and launches the connection manager, which
// connects the main kernel; then a Broker answers every operation. Every
// operation but the local answers, connect and clone throws QVAPIException
// "Broker not connected to a data server/orchestrator." while none is held.
// disconnect, a connect that replaces the Broker, and destruction fail the
// requests still pending on the old Broker, and a disconnect, a further
// connect or destruction fail a pending connect, with that same error; none
// of their continuations runs afterwards. Lives on the event-loop thread
// whose network and timer it is given.
class BrokerClientConnection final : public AsyncClientConnection {
 public:
  // The kernels are made by the makers' Cap'n Proto and binary-message
  // entries. The orchestrator must complete its hello and answer the RPC
  // bootstrap within the handshake limit.
  BrokerClientConnection(
      kj::Network& network, kj::Timer& timer, ConnectionMakers kernelMakers,
      std::chrono::milliseconds handshakeLimit = capnp_session::kDefaultHandshakeLimit);
  ~BrokerClientConnection() noexcept override;

  // Not connected, level 6.
  std::unique_ptr<AsyncClientConnection> clone() const override;
  Hopefully<void> connect(const std::string& host, std::uint16_t port,
                          QVAPIVersion_enum level) override;
  // Completes when the orchestrator link ends.
  Hopefully<void> onDisconnect() override;
  bool isConnected() override;
  Hopefully<std::int64_t> getIntegerData(const NodePath& path) override;
  void disconnect() override;
  Hopefully<bool> isKrtServer() const override;
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  // The level of the last connect, also when it failed.
  QVAPIVersion_enum getApiLevel() override;
  Hopefully<void> updateDevices() override;
  Hopefully<void> disconnectDevice(const DeviceSerial& serial) override;
  Hopefully<std::vector<SyncTimestamp>> sync() override;
  Hopefully<void> echoDevice(const DeviceSerial& serial) override;
  Hopefully<void> connectDevice(const DeviceSerial& serial, DeviceInterface interfaces,
                                const std::string& parameters) override;
  Hopefully<std::vector<std::string>> listNodes(const NodePaths& paths,
                                                std::uint32_t flags) override;
  Hopefully<JsonString> listNodesJson(const NodePaths& paths, std::uint32_t flags) override;
  Hopefully<bool> asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) override;
  bool hasHighLevelGetSupport() override;
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const NodePaths& paths,
                                                                  std::uint32_t flags) override;
  // The buffer must stay valid until the result is settled.
  Hopefully<void> getSample(const NodePath& path, void* buffer, std::uint64_t bufferSize,
                            std::uint16_t valueType) override;
  Hopefully<double> getDoubleData(const NodePath& path) override;
  Hopefully<std::complex<double>> getComplexData(const NodePath& path) override;
  Hopefully<std::vector<std::uint8_t>> getBinaryData(const NodePath& path) override;
  Hopefully<std::optional<double>> setDoubleData(const NodePath& path, double value,
                                                 SetValueMode mode) override;
  Hopefully<std::optional<std::complex<double>>> setComplexData(const NodePath& path,
                                                                const std::complex<double>& value,
                                                                SetValueMode mode) override;
  Hopefully<std::optional<std::int64_t>> setIntegerData(const NodePath& path, std::int64_t value,
                                                        SetValueMode mode) override;
  // The kernel's acknowledged bytes, when it has any.
  Hopefully<std::optional<std::vector<std::uint8_t>>> setBinaryData(
      const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) override;
  Hopefully<void> setStringData(const NodePath& path, const std::string& value,
                                SetValueMode mode) override;
  Hopefully<bool> hasTransactionSupport() const override;
  Hopefully<void> beginTransaction() override;
  Hopefully<void> endTransaction() override;
  Hopefully<void> poll(QVEvent& event, std::chrono::milliseconds timeout) override;
  // The data must stay valid until the result is settled.
  Hopefully<void> setVector(const NodePath& path, const void* data,
                            QVVectorElementType_enum elementType, std::uint64_t elementCount,
                            SetValueMode mode) override;
  Hopefully<void> subscribe(const NodePath& path) override;
  Hopefully<std::vector<std::string>> unsubscribe(const NodePath& path) override;
  Hopefully<bool> asyncSubscribe(const NodePath& path, bool subscribe,
                                 std::uint32_t tag) override;
  Hopefully<void> getValueAsPollData(const NodePath& path) override;
  bool requiresRevisionCheck() override;
  bool supportsPoll() override;

 private:
  Broker& ensureConnection() const;
  Hopefully<void> launchConnectionManager(std::unique_ptr<kj_asio::RpcClient> orchestrator,
                                          const std::string& host, std::uint16_t port);
  // Fails as not connected when the Broker it was made on goes first.
  template <class T>
  Hopefully<T> guarded(Hopefully<T> request) const;
  // The request on the kernel that serves the path.
  template <class F>
  auto routed(const NodePath& path, const char* command, F call);
  // Fails the pending requests, then tears the Broker down.
  void release();

  kj::Network& network_;
  kj::Timer& timer_;
  ConnectionMakers kernelMakers_;
  std::chrono::milliseconds handshakeLimit_;
  QVAPIVersion_enum apiLevel_ = QV_API_LEVEL_6;
  std::unique_ptr<Broker> broker_;
  // Every request handed out on the held Broker, and every pending connect.
  mutable kj::Canceler requests_;
  kj::Canceler connects_;
};

// The makers of a broker's kernel connections: Cap'n Proto session
// connections and binary-message connections; a kernel is never a broker.
ConnectionMakers kernelConnectionMakers();

}  // namespace qvn::broker
