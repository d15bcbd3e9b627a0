/*
 * Checks which protocol the automatic connection uses, when it falls back and what the caller sees
 * of a failure. Binary messages run against simulated servers, one that serves and one that stays
 * silent, while a scripted factory supplies a fake broker. The factory's notes show what was made
 * or cloned and the broker's calls show what reached it. Together with the log lines and the
 * servers' connection counts they reveal the path a connect took.
 */
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection_factory/auto_connection.hpp"
#include "connection_factory/brief_binmsg.hpp"
#include "connection_factory/scripted_factory.hpp"
#include "foundation/exception.hpp"
#include "simserver/sim_server.hpp"
#include "support/exact_type.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using test::ScriptedFactory;

const NodePath kRate("/dev2345/demods/0/rate");

simserver::SimServerOptions silentOptions() {
  simserver::SimServerOptions options;
  options.faults.silent = true;
  return options;
}

// The lines the automatic connection itself logs, without the throw
// locations that describeException adds.
std::vector<std::string> fallbackLines(const test::LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& message : log.messages()) {
    // rfind with position 0 can match at the start only, so this is a prefix test and other
    // messages logged at debug level are dropped.
    if (message.rfind("Attempt to connect to ", 0) == 0 ||
        message.rfind("Connection to ", 0) == 0) {
      lines.push_back(message);
    }
  }
  return lines;
}

std::string tried(std::uint16_t port) {
  return "Attempt to connect to 127.0.0.1:" + std::to_string(port) +
         " using the binmsg protocol failed. Attempting with the capnp protocol";
}

// Binary messages are real, against the simulated server; the broker, which
// the factory makes, is a scripted fake. The hello is awaited briefly only
// where every peer is silent: under load a server's hello can take longer.
// The fixture's connection meets both kinds of peer.
class AutoConnectionSimServerTest : public ::testing::Test {
 protected:
  using BinmsgMaker = std::function<std::unique_ptr<ClientConnection>()>;

  // The scripts are shared with the factory, which the connection owns, so a test can go on
  // reading notes and calls after handing the factory over.
  static std::shared_ptr<ScriptedFactory::Scripts> newScripts(BinmsgMaker maker) {
    auto made = std::make_shared<ScriptedFactory::Scripts>();
    made->binmsgMaker = std::move(maker);
    return made;
  }

  // Leaves the connection on the broker after the silent server has let the hello limit run out. A
  // failed ASSERT here returns from this helper only, so the calling test would carry on.
  void fallBack(ClientConnection& connection) {
    connection.connect("127.0.0.1", silent.port(), QV_API_LEVEL_6);
    ASSERT_EQ(scripts->broker->calls, std::vector<std::string>{"connect"});
  }

  // The servers are declared before the connection and so are destroyed after it. The scripts must
  // also precede it, because its initializer passes them to the factory.
  simserver::SimServer serving;
  simserver::SimServer silent{silentOptions()};
  std::shared_ptr<ScriptedFactory::Scripts> scripts =
      newScripts([] { return test::makeBinmsgWithHelloLimit(3s); });
  AutoConnection connection{std::make_unique<ScriptedFactory>(scripts)};
};

struct Row {
  std::string name;
  std::string host;
  std::uint16_t port;
  QVAPIVersion_enum level;
  // Throws the error that the broker's connect is to fail with; when empty, that connect succeeds.
  std::function<void()> brokerFailure;
  // Null when the connect succeeds.
  test::ExactType type;
  // Compared for the library's exceptions only.
  std::string message;
  QVResult_enum code;
  std::vector<std::string> notes;
  std::vector<std::string> logged;
  bool connected;
  // Whether the connection stands on the broker once connect has returned or thrown.
  bool onBroker;
};

TEST_F(AutoConnectionSimServerTest, ConnectsByBinaryMessagesOrFallsBackToTheBroker) {
  simserver::SimServer stopped;
  // Stopping a server that had a port yields a port number on which nothing listens.
  stopped.stop();
  const ApiLevelException level;
  // The broker fails with this connection exception, but the caller is expected to get a plain
  // Exception with the same text and code.
  const ApiConnectionException brokerRefused("the broker's peer refused");
  const std::vector<Row> rows{
      {"an unsupported API level is passed on without a broker",
       "127.0.0.1",
       serving.port(),
       QVAPIVersion_enum(3),
       {},
       test::isExactly<ApiLevelException>,
       level.what(),
       level.errorCode(),
       {"make binmsg"},
       {"Attempt to connect to 127.0.0.1:" + std::to_string(serving.port()) +
        " using the binmsg protocol with the unsupported API level 3 failed."},
       false,
       false},
      {"a data server answers binary messages",
       "127.0.0.1",
       serving.port(),
       QV_API_LEVEL_6,
       {},
       nullptr,
       "",
       result::success,
       {"make binmsg"},
       {},
       true,
       false},
      {"nothing listening fails with the broker's text and code",
       "127.0.0.1",
       stopped.port(),
       QV_API_LEVEL_6,
       [&] { BOOST_THROW_EXCEPTION(brokerRefused); },
       test::isExactly<Exception>,
       brokerRefused.what(),
       brokerRefused.errorCode(),
       // Nothing answered: binary messages again for the next connect.
       {"make binmsg", "make broker", "make binmsg"},
       {tried(stopped.port()),
        "Connection to 127.0.0.1:" + std::to_string(stopped.port()) +
            " failed with both the capnp and binmsg protocol. Reason: Exception: " +
            brokerRefused.what()},
       false,
       false},
      // No server was reached: the resolver's error is the caller's to see.
      {"a host that cannot be resolved is the resolver's error",
       "qvn-no-such-host.invalid",
       serving.port(),
       QV_API_LEVEL_6,
       {},
       [](const std::exception& e) {
         // This error is not one of the library's exceptions, so the row ends in the second
         // handler, where its message and code are not compared. The predicate therefore checks
         // the error code itself.
         const auto* failure = dynamic_cast<const boost::system::system_error*>(&e);
         return failure != nullptr && failure->code() == boost::asio::error::host_not_found;
       },
       "",
       result::success,
       {"make binmsg"},
       {},
       false,
       false},
      {"a peer that sends no hello leaves it to the broker",
       "127.0.0.1",
       silent.port(),
       QV_API_LEVEL_6,
       {},
       nullptr,
       "",
       result::success,
       {"make binmsg", "make broker"},
       {tried(silent.port())},
       true,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto rowScripts = newScripts(row.port == silent.port() ? BinmsgMaker(test::makeBriefBinmsg)
                                                           : BinmsgMaker(test::makePatientBinmsg));
    if (row.brokerFailure) {
      // An empty function is left out, so the broker of such a row accepts the connect.
      rowScripts->broker->connectFailures.push_back(row.brokerFailure);
    }
    AutoConnection autoConnection(std::make_unique<ScriptedFactory>(rowScripts));
    // The capture starts after the connection is made, so it holds what the connect logs.
    test::LogCapture log(logging::debug);
    try {
      autoConnection.connect(row.host, row.port, row.level);
      EXPECT_EQ(row.type, nullptr) << "connected";
    } catch (const Exception& e) {
      // A row that expects success has no predicate to call, so an unexpected exception must stop
      // the test here with its text.
      ASSERT_NE(row.type, nullptr) << e.what();
      EXPECT_TRUE(row.type(e)) << typeid(e).name();
      EXPECT_EQ(std::string(e.what()), row.message);
      EXPECT_EQ(e.errorCode(), row.code);
    } catch (const std::exception& e) {
      ASSERT_NE(row.type, nullptr) << e.what();
      EXPECT_TRUE(row.type(e)) << typeid(e).name() << ": " << e.what();
    }
    EXPECT_EQ(rowScripts->notes, row.notes);
    EXPECT_EQ(fallbackLines(log), row.logged);
    EXPECT_EQ(autoConnection.isConnected(), row.connected);
    // Besides its value, this call leaves a mark for the check below: if the connection stands on
    // the broker, the fake records it as its latest call.
    EXPECT_TRUE(autoConnection.requiresRevisionCheck());
    const std::vector<std::string>& brokerCalls = rowScripts->broker->calls;
    // This relies on requiresRevisionCheck having been asked just before. In the row where nothing
    // listens, the broker was called too, but the question went to the new binary-message
    // connection, so the result is false.
    EXPECT_EQ(!brokerCalls.empty() && brokerCalls.back() == "requiresRevisionCheck",
              row.onBroker);
  }
}

TEST_F(AutoConnectionSimServerTest, AfterAFallbackALaterConnectGoesToTheBrokerOnly) {
  fallBack(connection);
  // Proves that the first connect did try binary messages before it turned to the broker.
  ASSERT_TRUE(silent.awaitConnections(1, 10s));
  // This server could answer binary messages, so its count of zero below shows that they were not
  // tried again.
  connection.connect("127.0.0.1", serving.port(), QV_API_LEVEL_6);
  EXPECT_EQ(scripts->broker->calls, (std::vector<std::string>{"connect", "connect"}));
  // There is a single "make broker" for two connects, so the same broker is used again.
  EXPECT_EQ(scripts->notes, (std::vector<std::string>{"make binmsg", "make broker"}));
  EXPECT_EQ(serving.connectionCount(), 0u);
}

TEST_F(AutoConnectionSimServerTest, ACloneStartsWithTheProtocolOfTheMomentUnconnected) {
  // This clone is taken while the connection is still on binary messages, the second one after the
  // fallback; what happens to the original in between must not change the first.
  auto before = connection.clone();
  fallBack(connection);
  auto after = connection.clone();
  EXPECT_EQ(scripts->broker->calls, (std::vector<std::string>{"connect", "clone"}));
  EXPECT_FALSE(after->isConnected());

  before->connect("127.0.0.1", serving.port(), QV_API_LEVEL_6);
  // Reading a real value from the simulated server shows that the earlier clone speaks binary
  // messages.
  EXPECT_EQ(before->getDoubleData(kRate), 1000.0);
  after->connect("127.0.0.1", serving.port(), QV_API_LEVEL_6);
  // The clone of the broker records into the same script, so its connect appears here as the
  // latest call.
  EXPECT_EQ(scripts->broker->calls.back(), "connect");
  // Each clone of the connection clones the factory, but neither clone nor its connect makes a
  // further connection through it.
  EXPECT_EQ(scripts->notes,
            (std::vector<std::string>{"make binmsg", "clone factory", "make broker",
                                      "clone factory"}));
  // The server may register a connection later than the client sees it, hence the wait before the
  // exact count. That count is one because the later clone went to the fake broker.
  ASSERT_TRUE(serving.awaitConnections(1, 10s));
  EXPECT_EQ(serving.connectionCount(), 1u);
}

}  // namespace
}  // namespace qvn
