#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <kj/function.h>

#include "connection/async_client_connection.hpp"
#include "connection/client_connection.hpp"
#include "foundation/kj_asio/any_executor.hpp"

namespace qvn {

// The blocking interface over an asynchronous connection that lives on the
// executor's event loop. Each operation runs there and the calling thread
// waits; most operations race a deadline of the adapter's time-out, counted
// from their start on the loop, and fail with QVTimeoutException "Execution
// of <operation> timed out" when it passes first (the operation is then
// abandoned). disconnect and poll have no deadline of their own. An error of
// the operation reaches the caller with its own type; a failure of the
// operation's promise itself is reported as a time-out, its cause logged. A
// library error that the operation raises at its call (a closed connection's
// refusal) reaches the caller as raised; any other failure of the event loop
// before the operation has its promise becomes ApiInternalException with the
// loop's description. The four plain queries
// are answered on the calling thread. Never call it on the loop's own
// thread. The connection is destroyed on the loop. Where the loop accepts no
// work (the parent's loop in a child made by fork(), or a loop left behind at
// the process's end) the connection counts as not connected, disconnect and
// destruction leave it untouched, and other operations fail at once with
// Exception.
class BlockingConnectionAdapter final : public ClientConnection {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{20000};

  BlockingConnectionAdapter(kj_asio::AnyExecutor executor,
                            std::unique_ptr<AsyncClientConnection> connection,
                            std::chrono::milliseconds timeout);
  ~BlockingConnectionAdapter() override;

  // An adapter on the same loop, with the default time-out, over a clone of
  // the connection.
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
  // The time stamps of the asynchronous sync are dropped.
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
  // Only the time-out given here decides when the call returns.
  void poll(QVEvent& event, std::chrono::milliseconds timeout) override;
  // Always refused: the waits of a poll belong to the event loop.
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
  // Runs the asynchronous operation on the loop under the deadline and waits
  // for its outcome; defined where the operations are.
  template <auto operation, class... Args>
  auto wait(const std::string& name, std::chrono::milliseconds timeout, Args&&... args) const;

  // Work is posted even from const operations.
  mutable kj_asio::AnyExecutor executor_;
  std::unique_ptr<AsyncClientConnection> connection_;
  const std::chrono::milliseconds timeout_;
  // The destructor's work on the loop, made with the adapter: made there, its
  // allocation could fail in a destructor, which ends the process. Held
  // apart, as a kj::Function's destructor may throw.
  std::unique_ptr<kj::Function<void()>> release_;
};

}  // namespace qvn
