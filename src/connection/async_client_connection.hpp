#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <kj/function.h>

#include "connection/json_string.hpp"
#include "connection/lazy_node_event.hpp"
#include "connection/set_value_mode.hpp"
#include "connection/sync_timestamp.hpp"
#include "foundation/kj_asio/hopefully.hpp"
#include "foundation/transfer_callbacks.hpp"
#include "foundation/utils/clonable.hpp"
#include "paths/device_interface.hpp"
#include "paths/device_serial.hpp"
#include "paths/node_path.hpp"
#include "paths/node_paths.hpp"
#include "paths/vector_element_type.hpp"
#include "qvn/qv_types.h"

namespace qvn {

// The asynchronous connection to a data server: the operations of
// ClientConnection, each returning at once a promise that completes on the
// event-loop thread that owns the connection. An operation's own failure is
// the exception state of the ExceptionOr its promise carries; it never throws
// from the call; a broken promise means the promise machinery failed. Used
// only on that event-loop thread, except the plain queries isConnected,
// getApiLevel, hasHighLevelGetSupport and requiresRevisionCheck, which read
// state set by connect or construction and may be called from any thread.
class AsyncClientConnection : public utils::Clonable<AsyncClientConnection> {
 public:
  template <class T>
  using Hopefully = kj_asio::Hopefully<T>;

  virtual Hopefully<void> connect(const std::string& host, std::uint16_t port,
                                  QVAPIVersion_enum level) = 0;
  // Completes when a connected connection ends.
  virtual Hopefully<void> onDisconnect() = 0;
  virtual bool isConnected() = 0;
  virtual Hopefully<std::int64_t> getIntegerData(const NodePath& path) = 0;
  virtual void disconnect() = 0;
  virtual Hopefully<bool> isKrtServer() const = 0;
  virtual Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) = 0;
  virtual Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) = 0;
  virtual QVAPIVersion_enum getApiLevel() = 0;
  virtual Hopefully<void> updateDevices() = 0;
  virtual Hopefully<void> disconnectDevice(const DeviceSerial& serial) = 0;
  virtual Hopefully<std::vector<SyncTimestamp>> sync() = 0;
  virtual Hopefully<void> echoDevice(const DeviceSerial& serial) = 0;
  virtual Hopefully<void> connectDevice(const DeviceSerial& serial, DeviceInterface interfaces,
                                        const std::string& parameters) = 0;
  virtual Hopefully<std::vector<std::string>> listNodes(const NodePaths& paths,
                                                        std::uint32_t flags) = 0;
  virtual Hopefully<JsonString> listNodesJson(const NodePaths& paths, std::uint32_t flags) = 0;
  virtual Hopefully<bool> asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) = 0;
  virtual bool hasHighLevelGetSupport() = 0;
  virtual Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const NodePaths& paths,
                                                                          std::uint32_t flags) = 0;
  virtual Hopefully<void> getSample(const NodePath& path, void* buffer, std::uint64_t bufferSize,
                                    std::uint16_t valueType) = 0;
  virtual Hopefully<double> getDoubleData(const NodePath& path) = 0;
  virtual Hopefully<std::complex<double>> getComplexData(const NodePath& path) = 0;
  virtual Hopefully<std::vector<std::uint8_t>> getBinaryData(const NodePath& path) = 0;
  virtual Hopefully<std::optional<double>> setDoubleData(const NodePath& path, double value,
                                                         SetValueMode mode) = 0;
  virtual Hopefully<std::optional<std::complex<double>>> setComplexData(
      const NodePath& path, const std::complex<double>& value, SetValueMode mode) = 0;
  virtual Hopefully<std::optional<std::int64_t>> setIntegerData(const NodePath& path,
                                                                std::int64_t value,
                                                                SetValueMode mode) = 0;
  virtual Hopefully<std::optional<std::vector<std::uint8_t>>> setBinaryData(
      const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) = 0;
  virtual Hopefully<void> setStringData(const NodePath& path, const std::string& value,
                                        SetValueMode mode) = 0;
  virtual Hopefully<bool> hasTransactionSupport() const = 0;
  virtual Hopefully<void> beginTransaction() = 0;
  virtual Hopefully<void> endTransaction() = 0;
  virtual Hopefully<void> poll(QVEvent& event, std::chrono::milliseconds timeout) = 0;
  virtual Hopefully<void> setVector(const NodePath& path, const void* data,
                                    QVVectorElementType_enum elementType,
                                    std::uint64_t elementCount, SetValueMode mode) = 0;
  virtual Hopefully<void> subscribe(const NodePath& path) = 0;
  virtual Hopefully<std::vector<std::string>> unsubscribe(const NodePath& path) = 0;
  virtual Hopefully<bool> asyncSubscribe(const NodePath& path, bool subscribe,
                                         std::uint32_t tag) = 0;
  virtual Hopefully<void> getValueAsPollData(const NodePath& path) = 0;
  virtual bool requiresRevisionCheck() = 0;
  // Whether a poller may race this connection's poll against its own queue.
  virtual bool supportsPoll() = 0;

  // Makes a T from the arguments and connects it. The result holds the
  // connection once connect succeeded, or the failure of making or
  // connecting it; a connection that failed is destroyed.
  template <class T, class... Args>
  static Hopefully<std::unique_ptr<AsyncClientConnection>> launch(const std::string& host,
                                                                  std::uint16_t port,
                                                                  QVAPIVersion_enum level,
                                                                  Args&&... args) {
    return launchWith(
        [&]() -> std::unique_ptr<AsyncClientConnection> {
          return std::make_unique<T>(std::forward<Args>(args)...);
        },
        host, port, level);
  }

  // As launch, with the connection that make returns.
  static Hopefully<std::unique_ptr<AsyncClientConnection>> launchWith(
      kj::FunctionParam<std::unique_ptr<AsyncClientConnection>()> make, const std::string& host,
      std::uint16_t port, QVAPIVersion_enum level);
};

}  // namespace qvn
