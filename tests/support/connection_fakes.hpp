#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kj/async.h>

#include "connection/async_client_connection.hpp"
#include "connection/client_connection.hpp"

namespace kj {
class Timer;
}  // namespace kj

namespace qvn::test {

// How a fake answers its operations.
enum class Reply {
  answer,
  // With an ApiServerException naming the operation.
  refuse,
  // The same exception, thrown at the call before a promise exists, as a
  // closed connection refuses.
  refuseAtCall,
  // Never; dropping the promise counts as abandoned.
  hang,
  // With the answer, kLateReply after the call, on the fake's timer.
  late,
  // With a broken promise: a failure of the event loop, not of the operation.
  breakLoop,
};

// The behaviour of the fakes made from it and what they did: shared by the
// test and the fakes (and their clones). The event-loop thread writes while
// the test thread waits for it.
struct FakeScript {
  Reply reply = Reply::answer;
  // Thrown by the next connects, one each; later connects succeed.
  std::deque<std::function<void()>> connectFailures;
  // The blocking fake's poll; without it the event is filled at once.
  std::function<void(QVEvent&, std::chrono::milliseconds, ExecutionFlow&)> pollBody;

  std::vector<std::string> calls;
  std::thread::id lastCallThread;
  int abandoned = 0;
  int made = 0;
  int destroyed = 0;
  std::thread::id destroyedOn;

  void record(const std::string& name);
};

// The values the fakes answer with.
inline constexpr double kDouble = 1.5;
inline constexpr std::int64_t kInteger = 42;
inline const std::vector<std::string> kPaths{"/dev1/a", "/dev1/b"};
// Written into the buffer of getSample and the data of a polled event.
inline constexpr std::uint8_t kSampleByte = 0xAB;
inline constexpr std::chrono::milliseconds kLateReply{100};

// A connection that answers every operation as its script says; its poll
// waits its whole time-out on the timer, then fills the event.
class FakeAsyncConnection : public AsyncClientConnection {
 public:
  FakeAsyncConnection(std::shared_ptr<FakeScript> script, kj::Timer* timer = nullptr);
  ~FakeAsyncConnection() override;

  std::unique_ptr<AsyncClientConnection> clone() const override;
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
  bool supportsPoll() override;

 private:
  template <class T = void, class... Value>
  Hopefully<T> respond(const char* name, Value&&... value) const;

  std::shared_ptr<FakeScript> script_;
  kj::Timer* timer_;
  bool connected_ = false;
};

// A blocking connection that answers every operation as its script says
// (answer or refuse) and connects as its connect failures say.
class FakeBlockingConnection final : public ClientConnection {
 public:
  explicit FakeBlockingConnection(std::shared_ptr<FakeScript> script);
  ~FakeBlockingConnection() override;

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
  // Records the call; throws when the script refuses.
  void called(const char* name) const;

  std::shared_ptr<FakeScript> script_;
  bool connected_ = false;
};

// One operation of the blocking interface, called with fixed arguments.
struct BlockingCall {
  std::string name;
  std::function<void(ClientConnection&)> call;
};

// Every operation of the blocking interface but clone.
std::vector<BlockingCall> blockingCalls();

// One operation of the asynchronous interface, called with fixed arguments
// and waited for; its outcome is rethrown.
struct AsyncCall {
  std::string name;
  std::function<void(AsyncClientConnection&, kj::WaitScope&)> call;
};

// Every promise-returning operation of the asynchronous interface but poll
// and onDisconnect.
std::vector<AsyncCall> asyncCalls();

}  // namespace qvn::test
