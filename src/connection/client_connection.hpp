#pragma once

#include <chrono>
#include <complex>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "connection/json_string.hpp"
#include "connection/lazy_node_event.hpp"
#include "connection/set_value_mode.hpp"
#include "foundation/time/execution_flow.hpp"
#include "foundation/transfer_callbacks.hpp"
#include "foundation/utils/clonable.hpp"
#include "paths/device_interface.hpp"
#include "paths/device_serial.hpp"
#include "paths/node_path.hpp"
#include "paths/node_paths.hpp"
#include "paths/vector_element_type.hpp"
#include "qvn/qv_types.h"

namespace qvn {

// The blocking connection to a data server: every operation returns when the
// server has answered, or throws an exception of the library's hierarchy
// (ClientException subclasses for refusals, time-outs and protocol errors).
// Driven by one thread at a time; implementations take no lock for that.
// Made unconnected; after a successful connect, isConnected answers true
// until disconnect, the loss of the link or destruction. clone gives a new,
// unconnected object of the same kind and configuration.
class ClientConnection : public utils::Clonable<ClientConnection> {
 public:
  virtual void connect(const std::string& host, std::uint16_t port, QVAPIVersion_enum level) = 0;
  virtual bool isConnected() = 0;
  virtual std::int64_t getIntegerData(const NodePath& path) = 0;
  virtual void disconnect() = 0;
  virtual bool isKrtServer() const = 0;
  virtual void setCancelCallback(std::weak_ptr<CancelCallback> callback) = 0;
  virtual void setProgressCallback(std::weak_ptr<ProgressCallback> callback) = 0;
  // The level in force.
  virtual QVAPIVersion_enum getApiLevel() = 0;
  virtual void updateDevices() = 0;
  virtual void disconnectDevice(const DeviceSerial& serial) = 0;
  virtual void sync() = 0;
  virtual void echoDevice(const DeviceSerial& serial) = 0;
  virtual void connectDevice(const DeviceSerial& serial, DeviceInterface interfaces,
                             const std::string& parameters) = 0;
  virtual std::vector<std::string> listNodes(const NodePaths& paths, std::uint32_t flags) = 0;
  virtual JsonString listNodesJson(const NodePaths& paths, std::uint32_t flags) = 0;
  virtual bool hasHighLevelGetSupport() = 0;
  virtual std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths,
                                                               std::uint32_t flags) = 0;
  // Fills the caller's buffer with one sample record of the value type.
  virtual void getSample(const NodePath& path, void* buffer, std::uint64_t bufferSize,
                         std::uint16_t valueType) = 0;
  virtual double getDoubleData(const NodePath& path) = 0;
  virtual std::complex<double> getComplexData(const NodePath& path) = 0;
  virtual std::vector<std::uint8_t> getBinaryData(const NodePath& path) = 0;
  // The value-returning sets give the value the server reported as set when
  // the mode waited for a reply and the server reports values; else nothing.
  virtual std::optional<double> setDoubleData(const NodePath& path, double value,
                                              SetValueMode mode) = 0;
  virtual std::optional<std::complex<double>> setComplexData(const NodePath& path,
                                                             const std::complex<double>& value,
                                                             SetValueMode mode) = 0;
  virtual std::optional<std::int64_t> setIntegerData(const NodePath& path, std::int64_t value,
                                                     SetValueMode mode) = 0;
  virtual std::optional<std::vector<std::uint8_t>> setBinaryData(
      const NodePath& path, const std::vector<std::uint8_t>& value, SetValueMode mode) = 0;
  virtual void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) = 0;
  virtual bool hasTransactionSupport() const = 0;
  virtual void beginTransaction() = 0;
  virtual void endTransaction() = 0;
  // Fills the event with the data of one path, or leaves it without data
  // when nothing arrived within the time-out. The only road of subscribed
  // data and tagged replies to the caller.
  virtual void poll(QVEvent& event, std::chrono::milliseconds timeout) = 0;
  // As poll, waiting only through the flow.
  virtual void pollWithYield(QVEvent& event, std::chrono::milliseconds timeout,
                             ExecutionFlow& flow) = 0;
  virtual void setVector(const NodePath& path, const void* data,
                         QVVectorElementType_enum elementType, std::uint64_t elementCount,
                         SetValueMode mode) = 0;
  virtual void subscribe(const NodePath& path) = 0;
  // The paths that the call unsubscribed.
  virtual std::vector<std::string> unsubscribe(const NodePath& path) = 0;
  // True when a reply carrying the tag will arrive through poll.
  virtual bool asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) = 0;
  virtual void getValueAsPollData(const NodePath& path) = 0;
  // True when a reply carrying the tag will arrive through poll.
  virtual bool asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) = 0;
  // Whether the caller must check the server revision after connecting.
  virtual bool requiresRevisionCheck() = 0;
};

}  // namespace qvn
