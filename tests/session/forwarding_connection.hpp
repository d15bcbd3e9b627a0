/*
 * Wraps a real client connection for tests, recording operations in a list and passing them on.
 * The note is made before the forwarded call, so an operation that throws is on the list too.
 * Reads of integers, doubles and bytes first look for a canned answer under the exact path text,
 * and if there is one the wrapped connection is not asked. Plain queries such as isConnected and
 * getApiLevel are forwarded without a note, so expected call lists need not account for them.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection/client_connection.hpp"

namespace qvn::test {

// Hands every operation to a real connection and notes its name (and path);
// tests replace single answers or derive to change an operation.
class ForwardingConnection : public ClientConnection {
 public:
  // Takes sole ownership of the connection, which must not be null: the methods use it without a
  // check.
  explicit ForwardingConnection(std::unique_ptr<ClientConnection> inner)
      : inner_(std::move(inner)) {}

  // The clone wraps a clone of the inner connection but starts with an empty call list and no
  // canned answers. A derived class that does not override this gets a plain ForwardingConnection
  // as its clone.
  std::unique_ptr<ClientConnection> clone() const override {
    return std::make_unique<ForwardingConnection>(inner_->clone());
  }
  void connect(const std::string& host, std::uint16_t port, QVAPIVersion_enum level) override {
    // Host, port and level are not part of the note, so the list shows that a connect was tried,
    // not where to.
    note("connect");
    inner_->connect(host, port, level);
  }
  bool isConnected() override { return inner_->isConnected(); }
  std::int64_t getIntegerData(const NodePath& path) override {
    note("getIntegerData " + path.str());
    // The path is noted above even when a canned answer is used, so counting reads works the same
    // with and without the server. The function runs anew on each read and can therefore count,
    // change its result or throw.
    const auto answer = intAnswers.find(path.str());
    return answer != intAnswers.end() ? answer->second() : inner_->getIntegerData(path);
  }
  void disconnect() override {
    note("disconnect");
    inner_->disconnect();
  }
  bool isKrtServer() const override { return inner_->isKrtServer(); }
  // The callback is held weakly and just moved along; the wrapper keeps no copy and does not
  // prolong its life.
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override {
    inner_->setCancelCallback(std::move(callback));
  }
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override {
    inner_->setProgressCallback(std::move(callback));
  }
  QVAPIVersion_enum getApiLevel() override { return inner_->getApiLevel(); }
  void updateDevices() override {
    note("updateDevices");
    inner_->updateDevices();
  }
  void disconnectDevice(const DeviceSerial& serial) override {
    // The device operations note their name alone; the serial is not recorded.
    note("disconnectDevice");
    inner_->disconnectDevice(serial);
  }
  void sync() override {
    note("sync");
    inner_->sync();
  }
  void echoDevice(const DeviceSerial& serial) override {
    note("echoDevice");
    inner_->echoDevice(serial);
  }
  void connectDevice(const DeviceSerial& serial, DeviceInterface interfaces,
                     const std::string& parameters) override {
    note("connectDevice");
    inner_->connectDevice(serial, interfaces, parameters);
  }
  std::vector<std::string> listNodes(const NodePaths& paths, std::uint32_t flags) override {
    // The flags follow the paths as a decimal number, so an expected entry must include them. The
    // notes of listNodesJson and getNodes leave the flags out.
    note("listNodes " + paths.str() + " " + std::to_string(flags));
    return inner_->listNodes(paths, flags);
  }
  JsonString listNodesJson(const NodePaths& paths, std::uint32_t flags) override {
    note("listNodesJson " + paths.str());
    return inner_->listNodesJson(paths, flags);
  }
  bool hasHighLevelGetSupport() override { return inner_->hasHighLevelGetSupport(); }
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(const NodePaths& paths,
                                                       std::uint32_t flags) override {
    note("getNodes " + paths.str());
    return inner_->getNodes(paths, flags);
  }
  void getSample(const NodePath& path, void* buffer, std::uint64_t bufferSize,
                 std::uint16_t valueType) override {
    note("getSample " + path.str());
    inner_->getSample(path, buffer, bufferSize, valueType);
  }
  double getDoubleData(const NodePath& path) override {
    note("getDoubleData " + path.str());
    // With an answer of 0 stored for /qv/clockbase, the list gains "getDoubleData /qv/clockbase"
    // and the caller gets 0 without the server being asked.
    const auto answer = doubleAnswers.find(path.str());
    return answer != doubleAnswers.end() ? answer->second() : inner_->getDoubleData(path);
  }
  std::complex<double> getComplexData(const NodePath& path) override {
    note("getComplexData " + path.str());
    return inner_->getComplexData(path);
  }
  // Canned texts are served here, as the bytes of the string without a terminating zero.
  std::vector<std::uint8_t> getBinaryData(const NodePath& path) override {
    note("getBinaryData " + path.str());
    const auto answer = textAnswers.find(path.str());
    if (answer == textAnswers.end()) {
      return inner_->getBinaryData(path);
    }
    // Kept in a local so that both iterators below come from one string. Calling the answer twice
    // would run it twice and pair iterators of different strings.
    const std::string text = answer->second();
    return {text.begin(), text.end()};
  }
  std::optional<double> setDoubleData(const NodePath& path, double value,
                                      SetValueMode mode) override {
    // As in the other setters, the value and mode are missing from the note: a test can tell which
    // path was written, but not what was written.
    note("setDoubleData " + path.str());
    return inner_->setDoubleData(path, value, mode);
  }
  std::optional<std::complex<double>> setComplexData(const NodePath& path,
                                                     const std::complex<double>& value,
                                                     SetValueMode mode) override {
    note("setComplexData " + path.str());
    return inner_->setComplexData(path, value, mode);
  }
  std::optional<std::int64_t> setIntegerData(const NodePath& path, std::int64_t value,
                                             SetValueMode mode) override {
    note("setIntegerData " + path.str());
    return inner_->setIntegerData(path, value, mode);
  }
  std::optional<std::vector<std::uint8_t>> setBinaryData(const NodePath& path,
                                                         const std::vector<std::uint8_t>& value,
                                                         SetValueMode mode) override {
    note("setBinaryData " + path.str());
    return inner_->setBinaryData(path, value, mode);
  }
  void setStringData(const NodePath& path, const std::string& value, SetValueMode mode) override {
    note("setStringData " + path.str());
    inner_->setStringData(path, value, mode);
  }
  bool hasTransactionSupport() const override { return inner_->hasTransactionSupport(); }
  void beginTransaction() override {
    note("beginTransaction");
    inner_->beginTransaction();
  }
  void endTransaction() override {
    note("endTransaction");
    inner_->endTransaction();
  }
  void poll(QVEvent& event, std::chrono::milliseconds timeout) override {
    // Notes the timeout in milliseconds, for example "poll 100". The variant with yield notes just
    // its name.
    note("poll " + std::to_string(timeout.count()));
    inner_->poll(event, timeout);
  }
  void pollWithYield(QVEvent& event, std::chrono::milliseconds timeout,
                     ExecutionFlow& flow) override {
    note("pollWithYield");
    inner_->pollWithYield(event, timeout, flow);
  }
  // The data is passed on as a bare pointer without a copy, so it must stay valid as long as the
  // wrapped connection needs it.
  void setVector(const NodePath& path, const void* data, QVVectorElementType_enum elementType,
                 std::uint64_t elementCount, SetValueMode mode) override {
    note("setVector " + path.str());
    inner_->setVector(path, data, elementType, elementCount, mode);
  }
  void subscribe(const NodePath& path) override {
    note("subscribe " + path.str());
    inner_->subscribe(path);
  }
  std::vector<std::string> unsubscribe(const NodePath& path) override {
    note("unsubscribe " + path.str());
    return inner_->unsubscribe(path);
  }
  bool asyncSubscribe(const NodePath& path, bool subscribe, std::uint32_t tag) override {
    // The note is the same for subscribing and unsubscribing, as neither the flag nor the tag is
    // recorded.
    note("asyncSubscribe " + path.str());
    return inner_->asyncSubscribe(path, subscribe, tag);
  }
  void getValueAsPollData(const NodePath& path) override {
    note("getValueAsPollData " + path.str());
    inner_->getValueAsPollData(path);
  }
  bool asyncGetValueAsPollData(const NodePath& path, std::uint32_t tag) override {
    note("asyncGetValueAsPollData " + path.str());
    return inner_->asyncGetValueAsPollData(path, tag);
  }
  bool requiresRevisionCheck() override { return inner_->requiresRevisionCheck(); }

  // Answers given in place of the server's, by path; they may throw.
  std::map<std::string, std::function<double()>> doubleAnswers;
  // Keys must be spelled exactly as NodePath::str() gives them; with any other spelling the read
  // goes to the server.
  std::map<std::string, std::function<std::int64_t()>> intAnswers;
  std::map<std::string, std::function<std::string()>> textAnswers;
  // In order of the calls and not cleared here, so it also holds those made while a test was being
  // set up.
  std::vector<std::string> calls;

 protected:
  // Open to derived classes, so that an operation they override can still appear in the list.
  void note(std::string call) { calls.push_back(std::move(call)); }

  // A derived class can call this directly to reach the real connection without leaving a note.
  std::unique_ptr<ClientConnection> inner_;
};

}  // namespace qvn::test
