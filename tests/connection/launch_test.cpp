/*
 * Checks that launching a connection makes it, connects it on the event loop and delivers either
 * the connected object or the failure as the result of one promise. A fake connection writes its
 * connect and its destruction to a journal owned by the fixture, so the tests can tell from the
 * order of entries how far a launch came and when the object died. The promise makes progress only
 * while a test waits on it, which is why the journal can be inspected before the first turn of the
 * loop.
 */
#include <gtest/gtest.h>

#include <kj/async.h>

#include <memory>
#include <string>
#include <vector>

#include "connection/async_client_connection.hpp"
#include "foundation/exception.hpp"

namespace qvn {
namespace {

using utils::ts::ExceptionOr;

// Gives a promise that stays pending forever, for overrides that have to return something but have
// no outcome to offer.
template <class T>
kj_asio::Hopefully<T> never() {
  return kj::Promise<ExceptionOr<T>>(kj::NEVER_DONE);
}

// Records what happens to it; connect completes on the next turn of the
// event loop, with the outcome it was made with.
class ScriptedConnection : public AsyncClientConnection {
 public:
  // The journal is kept by reference because it is read after the connection has been destroyed,
  // so it must outlive the connection and its clones.
  ScriptedConnection(std::vector<std::string>& journal, bool refuse)
      : journal_(journal), refuse_(refuse) {}
  // Also runs when the constructor of a derived class throws, since this base is complete by then.
  ~ScriptedConnection() override { journal_.push_back("destroyed"); }

  // The clone shares the journal and the scripted outcome but starts unconnected, whatever the
  // state of the original.
  std::unique_ptr<AsyncClientConnection> clone() const override {
    return std::make_unique<ScriptedConnection>(journal_, refuse_);
  }
  Hopefully<void> connect(const std::string& host, std::uint16_t port,
                          QVAPIVersion_enum level) override {
    // The target text is built at the call, because host is a reference that may be gone when the
    // lambda runs. For "host", 8004 and level 6 it is "host:8004@6". The lambda holds a bare this,
    // so the connection must stay alive until the promise has completed or been dropped.
    return kj::evalLater([this, target = host + ":" + std::to_string(port) + "@" +
                                         std::to_string(level)]() -> ExceptionOr<void> {
      journal_.push_back("connect " + target);
      // The attempt is already in the journal here, so a refused connect leaves an entry as well.
      if (refuse_) {
        // The failure is returned as a value inside ExceptionOr and not thrown, so it surfaces at
        // get() on the outcome and not in the event loop.
        return std::make_exception_ptr(ApiConnectionException());
      }
      connected_ = true;
      return {};
    });
  }
  bool isConnected() override { return connected_; }

  // Apart from connect, the overrides that return a promise never complete, so waiting on one of
  // them would not come to an end.
  Hopefully<void> onDisconnect() override { return never<void>(); }
  Hopefully<std::int64_t> getIntegerData(const NodePath&) override { return never<std::int64_t>(); }
  void disconnect() override {}
  Hopefully<bool> isKrtServer() const override { return never<bool>(); }
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback>) override {
    return never<void>();
  }
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback>) override {
    return never<void>();
  }
  QVAPIVersion_enum getApiLevel() override { return QV_API_LEVEL_6; }
  Hopefully<void> updateDevices() override { return never<void>(); }
  Hopefully<void> disconnectDevice(const DeviceSerial&) override { return never<void>(); }
  Hopefully<std::vector<SyncTimestamp>> sync() override {
    return never<std::vector<SyncTimestamp>>();
  }
  Hopefully<void> echoDevice(const DeviceSerial&) override { return never<void>(); }
  Hopefully<void> connectDevice(const DeviceSerial&, DeviceInterface, const std::string&) override {
    return never<void>();
  }
  Hopefully<std::vector<std::string>> listNodes(const NodePaths&, std::uint32_t) override {
    return never<std::vector<std::string>>();
  }
  Hopefully<JsonString> listNodesJson(const NodePaths&, std::uint32_t) override {
    return never<JsonString>();
  }
  Hopefully<bool> asyncGetValueAsPollData(const NodePath&, std::uint32_t) override {
    return never<bool>();
  }
  bool hasHighLevelGetSupport() override { return true; }
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(const NodePaths&,
                                                                  std::uint32_t) override {
    return never<std::vector<std::unique_ptr<LazyNodeEvent>>>();
  }
  Hopefully<void> getSample(const NodePath&, void*, std::uint64_t, std::uint16_t) override {
    return never<void>();
  }
  Hopefully<double> getDoubleData(const NodePath&) override { return never<double>(); }
  Hopefully<std::complex<double>> getComplexData(const NodePath&) override {
    return never<std::complex<double>>();
  }
  Hopefully<std::vector<std::uint8_t>> getBinaryData(const NodePath&) override {
    return never<std::vector<std::uint8_t>>();
  }
  Hopefully<std::optional<double>> setDoubleData(const NodePath&, double, SetValueMode) override {
    return never<std::optional<double>>();
  }
  Hopefully<std::optional<std::complex<double>>> setComplexData(const NodePath&,
                                                                const std::complex<double>&,
                                                                SetValueMode) override {
    return never<std::optional<std::complex<double>>>();
  }
  Hopefully<std::optional<std::int64_t>> setIntegerData(const NodePath&, std::int64_t,
                                                        SetValueMode) override {
    return never<std::optional<std::int64_t>>();
  }
  Hopefully<std::optional<std::vector<std::uint8_t>>> setBinaryData(
      const NodePath&, const std::vector<std::uint8_t>&, SetValueMode) override {
    return never<std::optional<std::vector<std::uint8_t>>>();
  }
  Hopefully<void> setStringData(const NodePath&, const std::string&, SetValueMode) override {
    return never<void>();
  }
  Hopefully<bool> hasTransactionSupport() const override { return never<bool>(); }
  Hopefully<void> beginTransaction() override { return never<void>(); }
  Hopefully<void> endTransaction() override { return never<void>(); }
  Hopefully<void> poll(QVEvent&, std::chrono::milliseconds) override { return never<void>(); }
  Hopefully<void> setVector(const NodePath&, const void*, QVVectorElementType_enum, std::uint64_t,
                            SetValueMode) override {
    return never<void>();
  }
  Hopefully<void> subscribe(const NodePath&) override { return never<void>(); }
  Hopefully<std::vector<std::string>> unsubscribe(const NodePath&) override {
    return never<std::vector<std::string>>();
  }
  Hopefully<bool> asyncSubscribe(const NodePath&, bool, std::uint32_t) override {
    return never<bool>();
  }
  Hopefully<void> getValueAsPollData(const NodePath&) override { return never<void>(); }
  bool requiresRevisionCheck() override { return false; }
  bool supportsPoll() override { return false; }

 private:
  std::vector<std::string>& journal_;
  bool refuse_;
  bool connected_ = false;
};

// Refuses to be made at all.
class UnmakeableConnection : public ScriptedConnection {
 public:
  explicit UnmakeableConnection(std::vector<std::string>& journal)
      : ScriptedConnection(journal, false) {
    // The base part is already constructed when this throws, so unwinding runs its destructor and
    // leaves "destroyed" in the journal.
    BOOST_THROW_EXCEPTION(QVIOException("no network"));
  }
};

class LaunchTest : public ::testing::Test {
 protected:
  // The destructor of kj::EventLoop may throw, which would give the implicit destructor a looser
  // exception specification than the virtual one of ::testing::Test and stop the class from
  // compiling.
  ~LaunchTest() noexcept override {}

  // The loop must be declared before the wait scope, which refers to it and makes it current for
  // this thread; promises can be created and waited on only while it is.
  kj::EventLoop loop;
  kj::WaitScope waitScope{loop};
  std::vector<std::string> journal;
};

TEST_F(LaunchTest, YieldsTheConnectedConnection) {
  // The arguments after the API level go to the constructor of the connection.
  auto launched = AsyncClientConnection::launch<ScriptedConnection>("host", 8004, QV_API_LEVEL_6,
                                                                    journal, false);
  // No turn of the loop has run yet, so connect has not recorded anything.
  EXPECT_TRUE(journal.empty());
  std::unique_ptr<AsyncClientConnection> connection = launched.wait(waitScope).get();
  EXPECT_TRUE(connection->isConnected());
  // There is no "destroyed" entry, so the object that connected is the very one handed over, still
  // alive.
  EXPECT_EQ(journal, std::vector<std::string>{"connect host:8004@6"});
}

TEST_F(LaunchTest, AFailedConnectIsTheResultAndTheConnectionIsGone) {
  auto outcome =
      AsyncClientConnection::launch<ScriptedConnection>("host", 1, QV_API_LEVEL_1, journal, true)
          .wait(waitScope);
  // wait() has returned normally; the stored failure is thrown only when the outcome is opened.
  EXPECT_THROW(outcome.get(), ApiConnectionException);
  // The outcome is still held at this point, yet the connection is gone: a failed launch does not
  // keep it.
  EXPECT_EQ(journal, (std::vector<std::string>{"connect host:1@1", "destroyed"}));
}

TEST_F(LaunchTest, DroppingTheLaunchDestroysTheUnconnectedConnection) {
  // The returned promise is a temporary and dies at the end of this statement. The loop never
  // turns, so no "connect" is recorded, but the connection had been made and is destroyed with the
  // promise.
  AsyncClientConnection::launch<ScriptedConnection>("host", 2, QV_API_LEVEL_1, journal, false);
  EXPECT_EQ(journal, std::vector<std::string>{"destroyed"});
}

TEST_F(LaunchTest, AFailureToMakeTheConnectionIsTheResult) {
  // The exception thrown by the constructor must not escape from launch itself; it arrives in the
  // outcome just as a failed connect does.
  auto outcome =
      AsyncClientConnection::launch<UnmakeableConnection>("host", 3, QV_API_LEVEL_6, journal)
          .wait(waitScope);
  EXPECT_THROW(outcome.get(), QVIOException);
  EXPECT_EQ(journal, std::vector<std::string>{"destroyed"});
}

}  // namespace
}  // namespace qvn
