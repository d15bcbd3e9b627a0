/*
 * Checks which connection MainClientConnectionFactory makes for each server kind and wire
 * protocol, and how many threads that costs. The makers return fakes tied to shared scripts, while
 * the thread that runs broker connections is real and is counted through /proc, so the tests need
 * Linux. Each test compares the current count with the one its fixture took before any factory
 * existed. Creation is also followed through the factory's trace lines.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/blocking_connection_adapter.hpp"
#include "connection_factory/auto_connection.hpp"
#include "connection_factory/main_client_connection_factory.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_level.hpp"
#include "support/connection_fakes.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using test::FakeScript;

// The threads of this process. A thread sanitizer adds a thread of its own
// when the first thread starts: that one is there before the first count.
int threadCount() {
  // Runs once, on the first call, and joins its thread so that this helper is not itself counted.
  static const bool sanitizerThreadStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)sanitizerThreadStarted;
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  while (const dirent* entry = ::readdir(tasks)) {
    // The directory has one entry per thread, named by its number; the test on the first character
    // skips "." and "..".
    count += entry->d_name[0] != '.';
  }
  ::closedir(tasks);
  return count;
}

class TraceLog {
 public:
  // level_ is initialized before this body, so it keeps the earlier severity for the destructor to
  // restore.
  TraceLog() { logging::setFileLogLevel(logging::trace); }
  ~TraceLog() { logging::setFileLogLevel(level_); }
  // The factory's lines: other parts of the library log at trace, too.
  std::vector<std::string> messages() const {
    std::vector<std::string> own;
    for (const std::string& message : capture_.messages()) {
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      if (message.rfind("Will create", 0) == 0 || message.rfind("Connection will", 0) == 0) {
        own.push_back(message);
      }
    }
    return own;
  }

 private:
  test::LogCapture capture_;
  logging::Severity level_ = logging::fileLogLevel();
};

class MainFactoryTest : public ::testing::Test {
 protected:
  // The lambdas hold their own shares of the scripts instead of this. The third maker stays empty,
  // and the blocking factory still makes its CAPNP connection without it.
  ConnectionMakers makers() {
    return {[binmsg = binmsg] { return std::make_unique<test::FakeBlockingConnection>(binmsg); },
            [broker = broker](kj::Network&, kj::Timer& timer) {
              return std::make_unique<test::FakeAsyncConnection>(broker, &timer);
            },
            {}};
  }

  std::shared_ptr<FakeScript> binmsg = std::make_shared<FakeScript>();
  std::shared_ptr<FakeScript> broker = std::make_shared<FakeScript>();
  // Taken while the fixture is built, so a loop thread started by a test shows up as a difference
  // from it.
  const int threadsBefore = threadCount();
};

TEST_F(MainFactoryTest, BinaryMessageConnectionsNeedNoThread) {
  TraceLog log;
  MainClientConnectionFactory factory(makers());
  auto byKind = factory.makeClientConnection(ServerKind::binmsg);
  auto byProtocol = factory.makeClientConnection(qvn_capnp::ClientWireProtocol::BINMSG);
  EXPECT_NE(dynamic_cast<test::FakeBlockingConnection*>(byKind.get()), nullptr);
  EXPECT_NE(dynamic_cast<test::FakeBlockingConnection*>(byProtocol.get()), nullptr);
  // No loop thread may start for binary messages, whichever overload was used.
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Will create a new binmsg connection",
                                                      "Will create a new binmsg connection"}));
}

TEST_F(MainFactoryTest, OneLoopThreadServesEveryAutomaticAndBrokerConnection) {
  {
    TraceLog log;
    MainClientConnectionFactory factory(makers());
    auto automatic = factory.makeClientConnection(ServerKind::automatic);
    EXPECT_NE(dynamic_cast<AutoConnection*>(automatic.get()), nullptr);
    // The thread is there as soon as an automatic connection is made, before any fallback needs
    // it.
    EXPECT_EQ(threadCount(), threadsBefore + 1);
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Will create a new auto connection",
                                                        "Will create a new binmsg connection"}));

    auto second = factory.makeClientConnection(ServerKind::automatic);
    auto broker = factory.makeClientConnection(ServerKind::broker);
    // The clone is a temporary that is gone after this statement, so the connection must outlive
    // the factory that made it. The count below shows that a clone shares the thread of its
    // source.
    auto capnp = factory.clone()->makeClientConnection(qvn_capnp::ClientWireProtocol::CAPNP);
    EXPECT_NE(dynamic_cast<BlockingConnectionAdapter*>(broker.get()), nullptr);
    EXPECT_NE(dynamic_cast<BlockingConnectionAdapter*>(capnp.get()), nullptr);
    EXPECT_EQ(threadCount(), threadsBefore + 1);
    EXPECT_EQ(broker->getDoubleData(NodePath("/dev1/a")), test::kDouble);
    const auto messages = log.messages();
    // Only the last four lines are compared, because the second automatic connection has logged
    // lines of its own in between.
    EXPECT_EQ(std::vector<std::string>(messages.end() - 4, messages.end()),
              (std::vector<std::string>{"Will create a new broker connection",
                                        "Connection will run in a separate thread",
                                        "Will create a new capnp connection",
                                        "Connection will run in a separate thread"}));

    // Another factory has a thread of its own.
    MainClientConnectionFactory other(makers());
    auto elsewhere = other.makeClientConnection(ServerKind::broker);
    EXPECT_EQ(threadCount(), threadsBefore + 2);
  }
  // Read after the inner scope has destroyed the connections and then their factories, so the
  // fakes used on the loop threads must be gone by the time those destructors return.
  EXPECT_EQ(broker->destroyed, broker->made);
}

TEST_F(MainFactoryTest, TheAutomaticConnectionFallsBackOnTheFactoryThread) {
  // One queued failure makes the binary-message attempt fail, so the connect below succeeds
  // through the broker, and the fallback may not start a thread beyond the factory's one.
  binmsg->connectFailures.push_back([] { BOOST_THROW_EXCEPTION(ApiConnectionException()); });
  MainClientConnectionFactory factory(makers());
  auto automatic = factory.makeClientConnection(ServerKind::automatic);
  automatic->connect("localhost", 8004, QV_API_LEVEL_6);
  EXPECT_TRUE(automatic->isConnected());
  EXPECT_FALSE(automatic->requiresRevisionCheck());
  EXPECT_EQ(threadCount(), threadsBefore + 1);
}

TEST_F(MainFactoryTest, BrokerConnectionsTakeTheFactoryTimeOut) {
  MainClientConnectionFactory factory(makers(), 1ms);
  auto connection = factory.makeClientConnection(ServerKind::broker);
  // Set after the connection was made but still effective, since the fake reads the shared script.
  // With no answer coming, only the 1 ms limit can end the connect.
  broker->reply = test::Reply::hang;
  EXPECT_THROW(connection->connect("localhost", 8004, QV_API_LEVEL_6), QVTimeoutException);
}

TEST_F(MainFactoryTest, UnknownKindsAreRefused) {
  MainClientConnectionFactory factory(makers());
  try {
    // A cast value that matches no kind the factory handles. ADD_FAILURE does not throw, so it is
    // reached only when the call wrongly returns.
    factory.makeClientConnection(ServerKind(3));
    ADD_FAILURE() << "made";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create connection. Unknown server kind.");
    EXPECT_EQ(e.errorCode(), result::error);
  }
  try {
    factory.makeClientConnection(qvn_capnp::ClientWireProtocol(3));
    ADD_FAILURE() << "made";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot create connection. Unknown wire protocol.");
  }
  // The refusal must come first: no connection was made and, as the next line checks, no loop
  // thread was started.
  EXPECT_EQ(binmsg->made + broker->made, 0);
  EXPECT_EQ(threadCount(), threadsBefore);
}

}  // namespace
}  // namespace qvn
