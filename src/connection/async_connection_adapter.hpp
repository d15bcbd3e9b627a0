#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <kj/async.h>

#include "connection/async_client_connection.hpp"
#include "connection/client_connection.hpp"
#include "foundation/kj_asio/executors.hpp"
#include "foundation/kj_asio/kj_signal.hpp"

namespace qvn {

// The asynchronous interface over a blocking connection, on the event loop of
// the thread that made it (and used on that thread only). Each operation runs
// the blocking call at once, inside the call, and returns a promise that is
// already complete: the loop does not turn meanwhile. poll is the exception:
// the blocking poll runs in a fiber of the loop on a later turn, and its waits
// are timer waits of the loop, which serves other work meanwhile. Start no
// other operation while a poll is outstanding; the event of a poll must
// outlive its promise, and every poll promise must be settled or dropped
// before the adapter goes. onDisconnect completes when disconnect on this
// adapter closes a connection that was open, and when a call or poll fails
// because the link to the server is gone (an I/O error).
class AsyncConnectionAdapter final : public AsyncClientConnection {
 public:
  static constexpr std::size_t kFiberStackSize = 1000000;

  AsyncConnectionAdapter(kj_asio::ThreadLocalExecutor<1> executor,
                         std::unique_ptr<ClientConnection> connection);
  ~AsyncConnectionAdapter() noexcept override;

  // An adapter on the same loop over a clone of the blocking connection.
  std::unique_ptr<AsyncClientConnection> clone() const override;
  Hopefully<void> connect(const std::string& host, std::uint16_t port,
                          QVAPIVersion_enum level) override;
  // Always ends in success; a wait that failed is logged at trace severity.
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
  // The blocking sync reports no time stamps: the list is always empty.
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
  Hopefully<void> getSample(const NodePath& path, void* buffer, std::uint64_t bufferSize,
                            std::uint16_t valueType) override;
  Hopefully<double> getDoubleData(const NodePath& path) override;
  Hopefully<std::complex<double>> getComplexData(const NodePath& path) override;
  Hopefully<std::vector<std::uint8_t>> getBinaryData(const NodePath& path) override;
  Hopefully<std::optional<double>> setDoubleData(const NodePath& path, double value,
                                                 SetValueMode mode) override;
  Hopefully<std::optional<std::complex<double>>> setComplexData(
      const NodePath& path, const std::complex<double>& value, SetValueMode mode) override;
  Hopefully<std::optional<std::int64_t>> setIntegerData(const NodePath& path, std::int64_t value,
                                                        SetValueMode mode) override;
  Hopefully<std::optional<std::vector<std::uint8_t>>> setBinaryData(
      const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) override;
  Hopefully<void> setStringData(const NodePath& path, const std::string& value,
                                SetValueMode mode) override;
  Hopefully<bool> hasTransactionSupport() const override;
  Hopefully<void> beginTransaction() override;
  Hopefully<void> endTransaction() override;
  // Library errors of the blocking poll are the exception state; anything
  // else, the cancellation of the fiber included, breaks the promise.
  Hopefully<void> poll(QVEvent& event, std::chrono::milliseconds timeout) override;
  Hopefully<void> setVector(const NodePath& path, const void* data,
                            QVVectorElementType_enum elementType, std::uint64_t elementCount,
                            SetValueMode mode) override;
  Hopefully<void> subscribe(const NodePath& path) override;
  Hopefully<std::vector<std::string>> unsubscribe(const NodePath& path) override;
  Hopefully<bool> asyncSubscribe(const NodePath& path, bool subscribe,
                                 std::uint32_t tag) override;
  Hopefully<void> getValueAsPollData(const NodePath& path) override;
  bool requiresRevisionCheck() override;
  bool supportsPoll() override { return true; }

 private:
  kj_asio::ThreadLocalExecutor<1> executor_;
  kj::FiberPool fibers_;
  std::unique_ptr<ClientConnection> connection_;
  mutable kj_asio::KjSignal disconnected_;
};

}  // namespace qvn
