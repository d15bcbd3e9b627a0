/*
 * Checks connecting, reconnecting, cloning, tag counting and polling of a client session. Sessions
 * made by the fixture reach an in-process simulated server through the automatic connection, while
 * tests that need an exact call order or a chosen failure give the session a scripted fake
 * connection instead. Results are read from three places: the lines in the command log sink, the
 * text of the exception, and the calls kept in the script. The sink and the scripts belong to the
 * test, so they can still be read after a session has failed or been destroyed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection_factory/auto_connection.hpp"
#include "connection_factory/brief_binmsg.hpp"
#include "connection_factory/scripted_factory.hpp"
#include "foundation/exception.hpp"
#include "session/client_session.hpp"
#include "session/recording_sink.hpp"
#include "simserver/sim_server.hpp"
#include "support/exact_type.hpp"

namespace qvn {
namespace {

using test::ScriptedFactory;

simserver::SimServerOptions silentOptions() {
  simserver::SimServerOptions options;
  options.faults.silent = true;
  return options;
}

// Sessions over the automatic connection: binary messages for real against
// the simulated server, the broker a scripted fake that refuses. The hello
// is awaited briefly only from a peer that never sends one: under load a
// server's hello can take longer than that.
class ClientSessionTest : public ::testing::Test {
 protected:
  std::unique_ptr<ClientSession> session(std::uint16_t port, std::uint32_t level = 6,
                                         bool silentPeer = false) {
    // Fresh scripts for each session, so a refusal queued for one is not used up by another.
    auto scripts = std::make_shared<ScriptedFactory::Scripts>();
    scripts->binmsgMaker = silentPeer ? test::makeBriefBinmsg : test::makePatientBinmsg;
    scripts->broker->connectFailures.push_back(
        [] { BOOST_THROW_EXCEPTION(ApiConnectionException("no broker")); });
    return std::make_unique<ClientSession>(
        "127.0.0.1", port, std::make_unique<AutoConnection>(std::make_unique<ScriptedFactory>(scripts)),
        level);
  }

  // Ends right after the port, without punctuation, because the texts go on differently: ". Make
  // sure" for most failures, " due to a connection error" for I/O errors.
  std::string couldNot(std::uint16_t port) const {
    return "Could not connect to a Quorvane data server on host '127.0.0.1' and port " +
           std::to_string(port);
  }

  // The server and the sink are fixture members, so they outlive the sessions, which are locals of
  // the test bodies and hold a bare pointer to the sink.
  simserver::SimServer serving;
  test::RecordingSink sink;
};

TEST_F(ClientSessionTest, ConnectRecordsTheServerOrNamesHostAndPortInItsError) {
  simserver::SimServer stopped;
  // Stopping it leaves a known port on which nothing listens.
  stopped.stop();
  simserver::SimServer silent(silentOptions());
  const std::string hint =
      ". Make sure that the server is running, host / port names are correct, API / DataServer "
      "versions match. ";
  const std::string broker = "Exception: no broker";
  struct Row {
    std::string name;
    std::uint16_t port;
    std::uint32_t level;
    // Empty on success.
    std::string message;
  };
  const std::vector<Row> rows{
      {"a data server", serving.port(), 6, ""},
      {"an API level the server refuses", serving.port(), 3,
       "Unsupported API level for specified server on host '127.0.0.1' and port " +
           std::to_string(serving.port()) + ". Make sure that the selected API level 3 is supported."},
      {"nothing listening", stopped.port(), 6, couldNot(stopped.port()) + hint},
      {"a silent server", silent.port(), 6, couldNot(silent.port()) + hint},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Comparing ports picks out the one row with the silent peer; the other rows wait patiently
    // for the hello.
    auto made = session(row.port, row.level, row.port == silent.port());
    made->setCommandLogSink(&sink);
    // The rows share one sink. Without this the line from the successful first row would fail the
    // empty check in the rows after it.
    sink.lines.clear();
    try {
      made->connect();
      // A row that should have failed but connected is caught here, and the mismatch prints the
      // text it expected.
      EXPECT_EQ(row.message, "");
      EXPECT_EQ(sink.lines, std::vector<std::string>{"connect info 127.0.0.1 " +
                                                     std::to_string(row.port) + " 6"});
    } catch (const QVAPIException& e) {
      // The handler would also take a derived exception, so the exact type needs its own check.
      EXPECT_TRUE(test::isExactly<QVAPIException>(e)) << typeid(e).name();
      // Every failure to connect has the general code, whatever its cause.
      EXPECT_EQ(e.errorCode(), 0x8000);
      // Guards the prefix comparison below: with an empty message substr(0, 0) equals "" for any
      // text, so a failure in the successful row would go unnoticed.
      ASSERT_FALSE(row.message.empty()) << e.what();
      // The broker's own text follows the hint.
      EXPECT_EQ(std::string(e.what()).substr(0, row.message.size()), row.message);
      EXPECT_TRUE(sink.lines.empty());
    }
  }
}

TEST_F(ClientSessionTest, EachConnectFailureKindHasItsText) {
  const std::string lead = couldNot(8004);
  struct Row {
    std::string name;
    std::function<void()> failure;
    std::string message;
  };
  // "reset by peer" and "odd" are appended to the message, but the "detail" of a connection
  // refusal is dropped. The level refusal has a text of its own without the common lead.
  const std::vector<Row> rows{
      {"a level refusal", [] { BOOST_THROW_EXCEPTION(ApiLevelException()); },
       "Unsupported API level for specified server on host '127.0.0.1' and port 8004. Make sure "
       "that the selected API level 5 is supported."},
      {"an I/O error", [] { BOOST_THROW_EXCEPTION(QVIOConnectionResetException("reset by peer")); },
       lead + " due to a connection error. Please make sure all required ports are accessible. "
              "reset by peer"},
      {"a connection refusal",
       [] { BOOST_THROW_EXCEPTION(ApiConnectionException("detail")); },
       lead + ". Make sure that the server is running, host / port names are correct, API / "
              "DataServer versions match."},
      {"any other error", [] { throw std::runtime_error("odd"); },
       lead + ". Make sure that the server is running, host / port names are correct, API / "
              "DataServer versions match. odd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto script = std::make_shared<test::FakeScript>();
    script->connectFailures.push_back(row.failure);
    {
      // The inner scope destroys the session before the calls are compared, so the disconnect made
      // by its destructor is on the list.
      ClientSession made("127.0.0.1", 8004, std::make_unique<test::FakeBlockingConnection>(script),
                         5);
      try {
        made.connect();
        ADD_FAILURE() << "connected";
      } catch (const QVAPIException& e) {
        EXPECT_EQ(std::string(e.what()), row.message);
      }
    }
    EXPECT_EQ(script->calls,
              (std::vector<std::string>{"isConnected", "connect", "disconnect"}))
        << "destroying after a failed connect disconnects";
  }
}

TEST_F(ClientSessionTest, ASecondConnectRecordsNothingAndKeepsTheDeviceTimes) {
  auto made = session(serving.port());
  made->setCommandLogSink(&sink);
  made->connect();
  // Entries are kept per device, not per path: the stamp set through the sample path is found
  // again through /dev2345/x.
  made->deviceTimestamps().setTimestamp("/dev2345/demods/0/sample", 77);
  made->connect();
  EXPECT_EQ(sink.lines.size(), 1u);
  EXPECT_EQ(made->deviceTimestamps().currentTimestamp("/dev2345/x"), 77u);

  made->disconnect();
  made->connect();
  // 1 is what the table gives for a device without an entry, so the 77 is gone.
  EXPECT_EQ(made->deviceTimestamps().currentTimestamp("/dev2345/x"), 1u)
      << "a reconnect empties the table";
  EXPECT_EQ(sink.lines.size(), 2u);
}

TEST_F(ClientSessionTest, DisconnectActsOnlyAfterAConnect) {
  auto script = std::make_shared<test::FakeScript>();
  ClientSession made("h", 1, std::make_unique<test::FakeBlockingConnection>(script), 6);
  made.disconnect();
  made.connect();
  made.disconnect();
  made.disconnect();
  // Of three disconnects just the one after the connect reaches the connection. The session is
  // still alive here, so its destructor adds nothing to the list.
  EXPECT_EQ(script->calls, (std::vector<std::string>{"isConnected", "connect", "disconnect"}));
}

TEST_F(ClientSessionTest, ACloneIsUnconnectedCountsTagsAfreshAndSharesTheNodeProperties) {
  auto made = session(serving.port());
  made->setCommandLogSink(&sink);
  made->connect();
  // Two tags are drawn first so that a copied counter would show: the clone would then start at 3
  // instead of 1.
  made->nextTag();
  made->nextTag();
  auto copy = made->clone();
  EXPECT_FALSE(copy->connection().isConnected());
  EXPECT_EQ(copy->nextTag(), 1u);
  // Comparing addresses shows that both sessions use the same object, not equal copies.
  EXPECT_EQ(&copy->nodeProps(), &made->nodeProps());
  EXPECT_EQ(copy->host(), "127.0.0.1");
  EXPECT_EQ(copy->port(), serving.port());
  EXPECT_EQ(copy->apiLevel(), 6u);
  const ValuePreprocessor* wmb = copy->nodeProps().getPreprocessor(
      "/dev1/qachannels/0/generator/waveforms/3/wave", "WMB");
  ASSERT_NE(wmb, nullptr);
  EXPECT_EQ(wmb->name(), "WmbWaveformPreprocessor");
  copy->connect();
  EXPECT_EQ(sink.lines.size(), 1u) << "a clone has no sink";
}

TEST_F(ClientSessionTest, TagsRunFromOneToTheTopAndStartAgainAtOne) {
  auto made = session(serving.port());
  EXPECT_EQ(made->nextTag(), 1u);
  // The counter holds the last tag given out, so 4294967294 makes the next one 4294967295, the
  // largest 32-bit value. The one after that is 1: zero is skipped.
  made->setTagCounter(4294967294u);
  EXPECT_EQ(made->nextTag(), 4294967295u);
  EXPECT_EQ(made->nextTag(), 1u);
  EXPECT_EQ(made->nextTag(), 2u);
}

TEST_F(ClientSessionTest, PollEventTellsWhetherDataCame) {
  auto made = session(serving.port());
  made->connect();
  auto event = std::make_unique<QVEvent>();
  event->value = event->data;
  // Nothing is subscribed yet, so the poll runs out and reports no data.
  EXPECT_FALSE(made->pollEvent(*event, 10));
  made->connection().subscribe(NodePath("/dev2345/demods/0/sample"));
  bool got = false;
  // Data arrives at a time the test does not control. The loop allows up to 50 polls of 100 ms,
  // about five seconds, and ends at the first that brings something.
  for (int i = 0; i < 50 && !got; ++i) {
    got = made->pollEvent(*event, 100);
  }
  EXPECT_TRUE(got);
  EXPECT_EQ(event->valueType, QV_VALUE_TYPE_DEMOD_SAMPLE);
}

}  // namespace
}  // namespace qvn
