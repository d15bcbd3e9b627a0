#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <kj/async-io.h>

#include "capnp/sink.hpp"
#include "capnp_session/basic_async_capnp_connection.hpp"
#include "capnp_session/rpc_client.hpp"
#include "capnp_session/rpc_handshake.hpp"
#include "capnp_session/subscription_manager.hpp"
#include "connection/async_client_connection.hpp"
#include "foundation/kj_asio/task_sets.hpp"

namespace qvn::capnp_session {

// The asynchronous connection to one data-server kernel that speaks the Cap'n
// Proto session protocol. connect dials, checks the kernel's hello and starts
// the session (the kernel must answer the RPC bootstrap within the handshake
// limit); the operations then go to the session's requests, values of
// subscriptions and of getValueAsPollData go to the sink. Every operation but
// connect and the local answers fails with ApiConnectionException "Not
// connected to a data server." while unconnected. A lost kernel fails the
// requests and resolves onDisconnect; the connection stays connected until
// disconnect. Lives on the event-loop thread whose network and timer it is
// given; network, timer and sink must outlive it.
class CapnProtoConnection final : public AsyncClientConnection {
 public:
  CapnProtoConnection(kj::Network& network, kj::Timer& timer,
                      Sink<qvn_capnp::AnnotatedValue::Reader>& sink,
                      std::chrono::milliseconds handshakeLimit = kDefaultHandshakeLimit);
  ~CapnProtoConnection() noexcept override;

  std::unique_ptr<AsyncClientConnection> clone() const override;
  // The API level is neither used nor sent.
  Hopefully<void> connect(const std::string& host, std::uint16_t port,
                          QVAPIVersion_enum level) override;
  Hopefully<void> onDisconnect() override;
  bool isConnected() override;
  Hopefully<std::int64_t> getIntegerData(const NodePath& path) override;
  void disconnect() override;
  Hopefully<bool> isKrtServer() const override;
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  QVAPIVersion_enum getApiLevel() override;
  Hopefully<void> updateDevices() override;
  Hopefully<void> disconnectDevice(const DeviceSerial& serial) override;
  // Waits for the outstanding sets (whose failures are only logged), then
  // reads "raw/stats/sync": one time stamp per device of the kernel.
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
  // Always refused: subscribe and poll instead.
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
  // Never an acknowledged value.
  Hopefully<std::optional<std::vector<std::uint8_t>>> setBinaryData(
      const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) override;
  Hopefully<void> setStringData(const NodePath& path, const std::string& value,
                                SetValueMode mode) override;
  Hopefully<bool> hasTransactionSupport() const override;
  Hopefully<void> beginTransaction() override;
  Hopefully<void> endTransaction() override;
  // Always refused: the values wait in the sink's queue.
  Hopefully<void> poll(QVEvent& event, std::chrono::milliseconds timeout) override;
  Hopefully<void> setVector(const NodePath& path, const void* data,
                            QVVectorElementType_enum elementType, std::uint64_t elementCount,
                            SetValueMode mode) override;
  Hopefully<void> subscribe(const NodePath& path) override;
  Hopefully<std::vector<std::string>> unsubscribe(const NodePath& path) override;
  Hopefully<bool> asyncSubscribe(const NodePath& path, bool subscribe,
                                 std::uint32_t tag) override;
  // Reads every leaf of the path in one request and hands the values to the
  // sink; fails with the first error among them after handing over the rest.
  Hopefully<void> getValueAsPollData(const NodePath& path) override;
  bool requiresRevisionCheck() override;
  bool supportsPoll() override;

 private:
  // Logs the disconnect line of a kernel once connected.
  struct EndpointDeleter {
    void operator()(std::string* endpoint) const;
  };

  BasicAsyncCapnpConnection& connection() const;
  SubscriptionManager& subscriptions();
  void release();

  kj::Network& network_;
  kj::Timer& timer_;
  std::chrono::milliseconds handshakeLimit_;
  std::unique_ptr<kj_asio::RpcClient> rpcClient_;
  std::unique_ptr<BasicAsyncCapnpConnection> basicConnection_;
  std::unique_ptr<std::string, EndpointDeleter> endpoint_;
  Sink<qvn_capnp::AnnotatedValue::Reader>& sink_;
  std::unique_ptr<SubscriptionManager> subscriptions_;
  kj_asio::LoggingTaskSet tasks_;
};

// The maker the connection factories use for wire protocol 1.
std::unique_ptr<AsyncClientConnection> makeCapnProtoConnection(
    kj::Network& network, kj::Timer& timer, Sink<qvn_capnp::AnnotatedValue::Reader>& sink);

}  // namespace qvn::capnp_session
