#pragma once

#include <memory>
#include <string>

#include "connection/client_connection.hpp"
#include "connection_factory/client_connection_factory.hpp"

namespace qvn {

// Connects without knowing what listens at the port: tries the binary
// message protocol first and, when that fails with a client error other than
// an unsupported API level or a server's framed refusal of the hello (both
// raised as they came), falls back for good to a broker connection made by
// its factory. A failure of the broker as well is raised as a plain Exception
// with the broker's code and text (for port 0, which names the binary
// protocol's default port, the first attempt's text); the first attempt's
// reason is logged at debug severity. Every other operation goes to the inner
// connection unchanged.
class AutoConnection final : public ClientConnection {
 public:
  explicit AutoConnection(std::unique_ptr<ClientConnectionFactory> factory);

  // Starts as this connection does now: after a fallback, with a broker.
  std::unique_ptr<ClientConnection> clone() const override;
  void connect(const std::string& host, std::uint16_t port, QVAPIVersion_enum level) override;
  bool isConnected() override;
  std::int64_t getIntegerData(const NodePath& path) override;
  void disconnect() override;
  bool isKrtServer() const override;
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  QVAPIVersion_enum getApiLevel() override;
  void updateDevices() override;
  void disconnectDevice(const DeviceSerial& serial) override;
  void sync() override;
  void echoDevice(const DeviceSerial& serial) override;
  void connectDevice(const DeviceSerial& serial, DeviceInterface interfaces,
                     const std::string& parameters) override;
  std::vector<std::string> listNodes(const NodePaths& paths, std::uint32_t flags) override;
  JsonString listNodesJson(const NodePaths& paths, std::uint32_t flags) override;
  bool hasHighLevelGetSupport() override;
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths,
                                                       std::uint32_t flags) override;
  void getSample(const NodePath& path, void* buffer, std::uint64_t bufferSize,
                 std::uint16_t valueType) override;
  double getDoubleData(const NodePath& path) override;
  std::complex<double> getComplexData(const NodePath& path) override;
  std::vector<std::uint8_t> getBinaryData(const NodePath& path) override;
  std::optional<double> setDoubleData(const NodePath& path, double value,
                                      SetValueMode mode) override;
  std::optional<std::complex<double>> setComplexData(const NodePath& path,
                                                     const std::complex<double>& value,
                                                     SetValueMode mode) override;
  std::optional<std::int64_t> setIntegerData(const NodePath& path, std::int64_t value,
                                             SetValueMode mode) override;
  std::optional<std::vector<std::uint8_t>> setBinaryData(const NodePath& path,
                                                         const std::vector<std::uint8_t>& value,
                                                         SetValueMode mode) override;
  void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override;
  bool hasTransactionSupport() const override;
  void beginTransaction() override;
  void endTransaction() override;
  void poll(QVEvent& event, std::chrono::milliseconds timeout) override;
  void pollWithYield(QVEvent& event, std::chrono::milliseconds timeout,
                     ExecutionFlow& flow) override;
  void setVector(const NodePath& path, const void* data, QVVectorElementType_enum elementType,
                 std::uint64_t elementCount, SetValueMode mode) override;
  void subscribe(const NodePath& path) override;
  std::vector<std::string> unsubscribe(const NodePath& path) override;
  bool asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) override;
  void getValueAsPollData(const NodePath& path) override;
  bool asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) override;
  bool requiresRevisionCheck() override;

 private:
  AutoConnection(std::unique_ptr<ClientConnectionFactory> factory,
                 std::unique_ptr<ClientConnection> inner);

  // Declared first, so that the inner connection goes before it.
  std::unique_ptr<ClientConnectionFactory> factory_;
  std::unique_ptr<ClientConnection> inner_;
};

}  // namespace qvn
