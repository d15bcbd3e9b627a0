/*
 * Plays the server's side of the binary protocol from a script and checks what BinmsgConnection
 * returns, raises, logs and sends. Many tests queue the replies in the socket before making the
 * call that consumes them. This works on one thread because references are handed out in order, so
 * the script can name the reference a later request will carry. Where the client has to be met in
 * the middle of a call, the call runs through std::async and the test thread answers. Connection,
 * server, clock and log capture come from the fixture, and tests with special limits build a
 * connection of their own.
 */
#include "binmsg/binmsg_connection.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/system/system_error.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "binmsg/echo_generator.hpp"
#include "foundation/exception.hpp"
#include "nodedata/node_data.hpp"
#include "connection_doubles.hpp"
#include "scripted_server.hpp"
#include "support/log_capture.hpp"
#include "support/private_network.hpp"

namespace qvn::binmsg {
namespace {

using namespace std::chrono_literals;
using test::CancelAfter;
using test::RecordingProgress;
using test::serverCodeOf;
using test::Bytes;
using test::Payload;
using test::Request;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Message types used in the scripted replies. A data or error frame with reference 0 belongs to no
// request; any other reference names the request it answers.
constexpr std::uint16_t kAck = 10;
constexpr std::uint16_t kData = 15;
constexpr std::uint16_t kError = 16;

std::unique_ptr<QVEvent> newEvent() { return std::unique_ptr<QVEvent>(new QVEvent()); }

Bytes doubleValue(const std::string& path, double value) {
  return test::dataMessage(QV_VALUE_TYPE_DOUBLE_DATA, 1, path, Payload().f64(value));
}

Bytes integerValue(const std::string& path, std::int64_t value) {
  return test::dataMessage(QV_VALUE_TYPE_INTEGER_DATA, 1, path, Payload().i64(value));
}

// The replies of a get of one double.
std::vector<Bytes> getReplies(std::uint16_t reference, double value) {
  // Both frames carry the reference of the request: the first announces one value, the second
  // brings it. Tests that put streamed data in front take the two apart by index.
  return {test::frame(6, reference, test::countReply(1)),
          test::frame(kData, reference, doubleValue("/dev1/x", value))};
}

// Members are destroyed in reverse order, so the connection goes before the server it talks to,
// the clock it reads and the log capture. Keep the client declared after them.
class BinmsgConnectionTest : public ::testing::Test {
 protected:
  // Gives all four waits the same limit and leaves the connect and pending data limits at their
  // defaults. Ten seconds leaves room on a slow machine; tests of timeouts pass a short value.
  static BinmsgTimeLimits limits(std::chrono::milliseconds reply = 10s) {
    BinmsgTimeLimits l;
    l.reply = reply;
    l.sync = reply;
    l.device = reply;
    l.vectorAcknowledgement = reply;
    return l;
  }

  test::LogCapture log;
  test::ManualOffsetClock clock;
  test::ScriptedServer server;
  BinmsgConnection client{limits(), clock.clock()};
  std::unique_ptr<QVEvent> event = newEvent();
  const NodePath path{"/dev1/x"};
};

// One server banner and what the client has to conclude from it.
struct CapabilityCase {
  std::string banner;
  // The level asked for when connecting, which getApiLevel must report afterwards.
  QVAPIVersion_enum level;
  bool krt;
  bool transactions;
  // 0: none; 1: first form (50 with a byte); 2: second form (52, 53).
  int transactionForm;
  // Whether a synchronous set returns the value the server confirmed.
  bool acknowledgedValues;
  std::vector<std::string> warnings;
};

TEST_F(BinmsgConnectionTest, CapabilitiesFollowTheServerVersion) {
  const std::string& noAck = test::kNoAcknowledgedValues;
  const std::string& noTx = test::kNoTransactions;
  // The rows sit on both sides of each switch. From 63299 to 63300 transactions appear, from 22.3
  // to 22.4 they change to the second form. The older family confirms values but has no
  // transactions, and no warning is expected for that.
  const CapabilityCase cases[] = {
      {test::dataServerBanner(0, 0, 63299), QV_API_LEVEL_6, false, false, 0, false, {noAck, noTx}},
      {test::dataServerBanner(0, 0, 63300), QV_API_LEVEL_6, false, true, 1, false, {noAck}},
      {test::dataServerBanner(22, 3, 0), QV_API_LEVEL_5, false, true, 1, true, {}},
      {test::dataServerBanner(22, 4, 0), QV_API_LEVEL_4, false, true, 2, true, {}},
      {test::olderFamilyBanner(22, 4, 0), QV_API_LEVEL_1, true, false, 0, true, {}},
  };
  for (const CapabilityCase& c : cases) {
    SCOPED_TRACE(c.banner);
    // A capture for each case keeps the warnings of earlier rows out of the comparison.
    test::LogCapture caseLog;
    test::ScriptedServer peer;
    BinmsgConnection connection;
    peer.connect(connection, c.level, c.banner);
    EXPECT_EQ(connection.isKrtServer(), c.krt);
    EXPECT_EQ(connection.hasTransactionSupport(), c.transactions);
    EXPECT_EQ(connection.hasHighLevelGetSupport(), c.transactions);
    EXPECT_EQ(connection.getApiLevel(), c.level);
    test::expectCapabilityWarnings(caseLog, c.warnings);
    // Stays 1 when the case has no transaction; otherwise the end of the transaction uses 1 and
    // the set below carries 2.
    std::uint16_t reference = 1;
    if (c.transactionForm != 0) {
      // Queued ahead because endTransaction waits for this reply. The begin needs none.
      peer.send(51, reference);
      connection.beginTransaction();
      connection.endTransaction();
      const Request begin = peer.read();
      const Request end = peer.read();
      if (c.transactionForm == 1) {
        EXPECT_EQ(begin.type, 50);
        EXPECT_EQ(begin.payload, Bytes{0});
        EXPECT_EQ(end.type, 50);
        EXPECT_EQ(end.payload, Bytes{1});
      } else {
        EXPECT_EQ(begin.type, 52);
        EXPECT_EQ(end.type, 53);
        EXPECT_EQ(end.payload, Bytes(Payload().u64(60)));
      }
      // The begin goes out with reference 0 and uses up no number, so the end carries the first
      // one.
      EXPECT_EQ(begin.reference, 0);
      EXPECT_EQ(end.reference, reference++);
    }
    // The server sends acknowledgement and value in every case. An empty result therefore comes
    // from what the client concluded from the version, not from a missing frame.
    peer.sendAll({test::frame(kAck, reference, test::countReply(1)),
                  test::frame(kData, reference, doubleValue("/dev1/x", 2.5))});
    const std::optional<double> set =
        connection.setDoubleData(path, 3.0, SetValueMode::synchronous);
    EXPECT_EQ(set.has_value(), c.acknowledgedValues);
    EXPECT_EQ(peer.read().type, 20);
  }
}

TEST_F(BinmsgConnectionTest, ANewServerDoesNotInheritTheCapabilitiesOfTheLastOne) {
  server.connect(client, QV_API_LEVEL_6, test::dataServerBanner(22, 4, 0));
  ASSERT_TRUE(client.hasTransactionSupport());
  test::ScriptedServer older;
  // The client is still connected to the first server here; connecting again replaces that link
  // and everything learned from its banner.
  older.connect(client, QV_API_LEVEL_6, test::dataServerBanner(0, 0, 63299));
  EXPECT_FALSE(client.hasTransactionSupport());
  EXPECT_FALSE(client.hasHighLevelGetSupport());

  test::ScriptedServer newer;
  newer.connect(client, QV_API_LEVEL_1, test::olderFamilyBanner(22, 4, 0));
  client.disconnect();
  EXPECT_FALSE(client.isConnected());
  EXPECT_FALSE(client.isKrtServer());
  // Level 1 is both what was asked for here and what an object without a connection reports.
  EXPECT_EQ(client.getApiLevel(), QV_API_LEVEL_1);
}

TEST_F(BinmsgConnectionTest, LevelsOutsideTheAcceptedOnesFailBeforeAnySocketIsOpened) {
  // The values 2 and 3 lie in the gap between the accepted levels, and 7 lies above them.
  for (int level : {2, 3, 7}) {
    // Nothing listens on port 1: a socket attempt would fail differently.
    EXPECT_THROW(client.connect("127.0.0.1", 1, static_cast<QVAPIVersion_enum>(level)),
                 ApiLevelException);
  }
  // Level 6 passes the level check and fails at the socket, which shows that port 1 gives a
  // different exception.
  EXPECT_THROW(client.connect("127.0.0.1", 1, QV_API_LEVEL_6), ApiConnectionException);
}

TEST_F(BinmsgConnectionTest, TheOlderFamilyRefusingALevelIsAPlainClientError) {
  // connect blocks until the banner arrives, so it runs on another thread while this one acts as
  // the server.
  auto connected = std::async(std::launch::async,
                              [&] { client.connect("127.0.0.1", server.port(), QV_API_LEVEL_4); });
  server.acceptWithBanner(test::olderFamilyBanner(22, 4, 0));
  try {
    connected.get();
    FAIL() << "connected";
  } catch (const ApiLevelException&) {
    FAIL() << "the level refusal was not turned into a client error";
  } catch (const ClientException& e) {
    // Code and text remain those of the level exception; only the type that reaches the caller
    // differs.
    EXPECT_EQ(e.errorCode(), ApiLevelException().errorCode());
    EXPECT_STREQ(e.what(), ApiLevelException().what());
  }
  EXPECT_FALSE(client.isConnected());
}

TEST_F(BinmsgConnectionTest, UnconnectedObjectsRefuseOperationsAndCloneUnconnected) {
  // Disconnecting without a connection does nothing, while operations are refused.
  EXPECT_NO_THROW(client.disconnect());
  EXPECT_THROW(client.getDoubleData(path), ApiConnectionException);
  EXPECT_THROW(client.poll(*event, 0ms), ApiConnectionException);
  server.connect(client);
  // The clone takes over neither the link nor the server's level, and the source stays connected.
  const std::unique_ptr<ClientConnection> copy = client.clone();
  EXPECT_FALSE(copy->isConnected());
  EXPECT_EQ(copy->getApiLevel(), QV_API_LEVEL_1);
  EXPECT_TRUE(client.isConnected());
}

// A listener that takes no connection: its backlog is full, so further
// connection attempts get no answer at all.
class FullListener {
 public:
  // Leaves the port at 0 so that the kernel picks a free one, then reads the choice back with
  // getsockname. Four connection attempts fill the backlog, and none is accepted.
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    for (int& filler : fillers_) {
      // The fillers do not block: once the backlog is full, a blocking connect would hang the
      // constructor. Their results are not needed, since an attempt still under way serves as
      // well.
      filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
    }
  }
  ~FullListener() {
    for (int filler : fillers_) {
      ::close(filler);
    }
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  // Held open as long as the listener, so that the backlog stays full while a test uses the port.
  int fillers_[4];
  std::uint16_t port_;
};

TEST_F(BinmsgConnectionTest, ConnectionFailuresKeepTheirCauseWithinTheConnectLimit) {
  BinmsgTimeLimits shortConnect = limits();
  // Only the connect limit is shortened; the expected message quotes it as 200 ms.
  shortConnect.connect = 200ms;
  BinmsgConnection connection(shortConnect);
  std::uint16_t closedPort;
  {
    // The listener is gone at the end of this block. Its port was free a moment ago and now has
    // nobody listening, so connecting to it is refused.
    test::LoopbackListener listener;
    closedPort = listener.port();
  }
  FullListener full;
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* cause;
  };
  // The two causes need different handling: a closed port answers at once with a refusal, a full
  // one stays silent until the limit ends the attempt.
  for (const Case& c :
       {Case{"127.0.0.1", closedPort, "Connection refused"},
        Case{"127.0.0.1", full.port(), "No answer within the connect limit of 200 ms"}}) {
    try {
      connection.connect(c.host, c.port, QV_API_LEVEL_6);
      ADD_FAILURE() << c.cause;
    } catch (const ApiConnectionException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.cause));
    }
    EXPECT_FALSE(connection.isConnected());
  }
  // A name that does not resolve is no client error of the protocol: it
  // reaches the caller as the resolver raised it.
  EXPECT_THROW(connection.connect("qvn-no-such-host.invalid", 8004, QV_API_LEVEL_6),
               boost::system::system_error);
  EXPECT_FALSE(connection.isConnected());
}

// An empty host and port 0 mean localhost and the default port 8005, which
// only a network of the test's own can promise to be free.
TEST(BinmsgConnectionDefaults, AnEmptyHostAndPortZeroReachLocalhostAtTheDefaultPort) {
  // Written on the inner thread and read after the join, so it needs no lock.
  test::PrivateNetwork network = test::PrivateNetwork::failed;
  std::string why;
  // Everything here that opens a socket runs on this thread, after it has entered the private
  // network.
  std::thread inside([&] {
    network = test::enterPrivateNetwork(why);
    if (network != test::PrivateNetwork::entered) {
      return;
    }
    BinmsgConnection client;
    {
      // The server lives only in this block. Port 8005 is free again afterwards, and the second
      // attempt has to be refused.
      test::ScriptedServer server(8005);
      server.connectDialling(client, "", 0);
      EXPECT_TRUE(client.isConnected());
    }
    try {
      client.connect("", 0, QV_API_LEVEL_6);
      ADD_FAILURE() << "connected with nothing listening";
    } catch (const ApiConnectionException& e) {
      // The message names the host and port really used and explains the 0 the caller passed.
      EXPECT_THAT(e.what(), HasSubstr("Connecting to 'localhost:8005' (port 0 stands for the "
                                      "default port) failed: Connection refused"));
    }
  });
  inside.join();
  // A machine that forbids private networks skips the test; any other failure to enter one fails
  // it.
  if (network == test::PrivateNetwork::forbidden) {
    GTEST_SKIP() << why;
  }
  EXPECT_EQ(network, test::PrivateNetwork::entered) << why;
}

TEST_F(BinmsgConnectionTest, ALostLinkLeavesTheConnectionUnconnected) {
  server.connect(client);
  server.peer().close(true);
  EXPECT_THROW(client.getDoubleData(path), QVIOException);
  EXPECT_FALSE(client.isConnected());

  // Lost while the call holds its first reply.
  test::ScriptedServer second;
  second.connect(client);
  // Announces two nodes, of which none follows before the link ends. The announcement must not be
  // taken for a result.
  second.send(38, 1, test::countReply(2));
  second.peer().close(true);
  EXPECT_THROW(client.getNodes(NodePaths(std::string("/dev1/a,/dev1/b")), 0), QVIOException);
  EXPECT_FALSE(client.isConnected());
  test::ScriptedServer third;
  // The same object can connect again after losing its link twice.
  third.connect(client);
  EXPECT_TRUE(client.isConnected());
}

TEST_F(BinmsgConnectionTest, AReplyIsFoundBehindStreamedDataWhichAPollStillDelivers) {
  server.connect(client);
  // Reference 1 answers the subscribe and reference 2 the get. The two streamed values lie between
  // them, so the get must pass over them and keep them for the polls.
  server.sendAll({test::frame(12, 1), test::frame(kData, 0, doubleValue("/dev1/s", 1)),
                  test::frame(kData, 0, doubleValue("/dev1/s", 2)), getReplies(2, 7.5)[0],
                  getReplies(2, 7.5)[1]});
  client.subscribe(NodePath("/dev1/s"));
  EXPECT_EQ(client.getDoubleData(path), 7.5);
  for (double expected : {1.0, 2.0}) {
    client.poll(*event, 1000ms);
    ASSERT_EQ(event->valueType, QV_VALUE_TYPE_DOUBLE_DATA);
    // The event gives the path in upper case although the server sent it in lower case.
    EXPECT_STREQ(event->path, "/DEV1/S");
    double value;
    // Copying the bytes out makes no assumption about the alignment of the event's data.
    std::memcpy(&value, event->data, sizeof(value));
    EXPECT_EQ(value, expected);
  }
}

TEST_F(BinmsgConnectionTest, PollWithTimeoutZeroTakesWhatHasArrivedAndAnEmptyPollHasNoData) {
  server.connect(client);
  // A type of 0 with a count of 0 is how a poll says that nothing has arrived; it is not an error.
  client.poll(*event, 0ms);
  EXPECT_EQ(event->valueType, 0u);
  EXPECT_EQ(event->count, 0u);
  client.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);

  server.send(kData, 0, integerValue("/dev1/i", 4));
  // The late reply of a get nobody waits for is passed over.
  server.send(kData, 9, integerValue("/dev1/late", 5));
  client.poll(*event, 1000ms);
  EXPECT_EQ(event->valueType, QV_VALUE_TYPE_INTEGER_DATA);
  EXPECT_EQ(event->count, 1u);
  // The value with reference 9 would show up here if it had been taken for streamed data.
  client.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);
}

TEST_F(BinmsgConnectionTest, UnpolledDataIsDroppedButNeverTheReplyBeingAwaited) {
  // A second capture at debug level, because the counts and paths checked below are logged at that
  // level.
  test::LogCapture debugLog(logging::debug);
  server.connect(client);
  server.send(12, 1);
  client.subscribe(NodePath("/dev1/s"));
  // Everything arrives in the receive that notices the expired limit.
  server.sendAll({test::frame(kData, 0, doubleValue("/dev1/s", 1)), getReplies(2, 7.5)[0],
                  getReplies(2, 7.5)[1]});
  // Passes the 10 second poll limit without sleeping. The clock moves before the get starts, so
  // the get's own reply limit is not what expires.
  clock.advance(11s);
  EXPECT_EQ(client.getDoubleData(path), 7.5);
  EXPECT_TRUE(
      log.contains("No poll within 10 sec. Dropped pending data to avoid memory overflow."));
  // One warning; the counts and the paths are only for debugging.
  const std::vector<std::string> lines = debugLog.lines();
  // Counts over the whole log: the warning has to appear exactly once, not once for each dropped
  // message.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("[warning]") != std::string::npos &&
                                   line.find("Dropped") != std::string::npos;
                          }),
            1);
  // One message out of three frames: the streamed value went, and both replies to the get stayed.
  EXPECT_TRUE(debugLog.contains("[debug] Dropped 1 messages, 1 in all.")) << debugLog.text();
  EXPECT_TRUE(debugLog.contains("[debug] Dropped pending data for paths: /dev1/s"));
  client.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);
}

TEST_F(BinmsgConnectionTest, AnAsynchronousSetErrorSurfacesAtTheNextCall) {
  server.connect(client);
  // An asynchronous set returns no value and does not wait, so its error under reference 1 has no
  // caller until the next call.
  EXPECT_FALSE(client.setDoubleData(path, 1, SetValueMode::asynchronous));
  server.send(kError, 1, test::errorReply(0x8013, "read only"));
  // These answer the get itself. They have arrived, yet the get still raises the error of the
  // earlier set.
  auto replies = getReplies(2, 7.5);
  server.sendAll(replies);
  try {
    client.getDoubleData(path);
    FAIL() << "the failed set was not reported";
  } catch (const ApiServerException& e) {
    EXPECT_EQ(e.errorCode(), 0x8013);
    EXPECT_THAT(e.what(), HasSubstr("read only"));
  }
  // The failed get used up reference 2, so this one carries 3 and cannot be confused with the
  // replies left over from it.
  server.sendAll(getReplies(3, 8.5));
  EXPECT_EQ(client.getDoubleData(path), 8.5);
}

TEST_F(BinmsgConnectionTest, AsynchronousErrorsReachPollsAndTheEndOfATransaction) {
  server.connect(client);
  client.setIntegerData(path, 1, SetValueMode::asynchronous);
  server.send(kError, 1, test::errorReply(0x4003));
  // The poll raises the error of the set instead of returning an empty event.
  EXPECT_EQ(serverCodeOf([&] { client.poll(*event, 1000ms); }), 0x4003);

  client.beginTransaction();
  client.setIntegerData(path, 2, SetValueMode::transactional);
  // The begin takes no number, so the set carries reference 2 and the end 3. The end is answered
  // successfully, and the error of the set still fails it.
  server.sendAll({test::frame(kError, 2, test::errorReply(0x8013)), test::frame(51, 3)});
  EXPECT_EQ(serverCodeOf([&] { client.endTransaction(); }), 0x8013);
}

TEST_F(BinmsgConnectionTest, EveryErrorOfOnePassIsReportedAndAnErrorWithoutReferenceToo) {
  server.connect(client);
  client.setDoubleData(path, 1, SetValueMode::asynchronous);
  client.setDoubleData(path, 2, SetValueMode::asynchronous);
  server.sendAll({test::frame(kError, 1, test::errorReply(0x8013)),
                  test::frame(kError, 2, test::errorReply(0x801F, "out of range"))});
  // No reply to updateDevices is scripted; the errors already waiting end the call. The first is
  // raised.
  EXPECT_EQ(serverCodeOf([&] { client.updateDevices(); }), 0x8013);
  // The second error can no longer be raised, so the log keeps its code and text.
  EXPECT_TRUE(log.contains("0x801F 'out of range'"));

}

// An error reply without reference answers no call that waits: a poll hands
// it out as the failed reply of the oldest tagged request, else it is logged.
TEST_F(BinmsgConnectionTest, AnErrorWithoutReferenceGoesToTheOldestTaggedRequest) {
  server.connect(client);
  // The error comes first and reference 1 answers updateDevices. The call must pass over the error
  // and succeed.
  server.sendAll({test::frame(kError, 0, test::errorReply(0x800F)), test::frame(18, 1)});
  EXPECT_NO_THROW(client.updateDevices());
  client.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);
  EXPECT_TRUE(log.contains("Error reply 0x800F without a request reference."));

  // Two tagged requests are now open, the get with 77 being the older.
  EXPECT_TRUE(client.asyncGetValueAsPollData(path, 77));
  EXPECT_TRUE(client.asyncSubscribe(NodePath("/dev1/y"), true, 78));
  // The first error goes to tag 77. The reply to the subscribe then closes tag 78 with result code
  // 0. No tagged request is left for the second error, 0x8011, so it ends up in the log.
  server.sendAll({test::frame(kError, 0, test::errorReply(0x8010, "no such node")),
                  test::frame(kData, 0,
                              test::dataMessage(QV_VALUE_TYPE_ASYNC_REPLY, 1, "/dev1/y",
                                                Payload().u64(5).u64(5).u16(28).u16(0).u32(78))),
                  test::frame(kError, 0, test::errorReply(0x8011))});
  struct Expected {
    const char* path;
    std::uint16_t command;
    std::uint16_t code;
    std::uint32_t tag;
  };
  // The failed get arrives as an ordinary asynchronous reply: command 6, the server's code and the
  // caller's tag. The reply to the subscribe has command 28.
  for (const Expected& e : {Expected{"/DEV1/X", 6, 0x8010, 77}, Expected{"/DEV1/Y", 28, 0, 78}}) {
    client.poll(*event, 1000ms);
    ASSERT_EQ(event->valueType, QV_VALUE_TYPE_ASYNC_REPLY);
    QVAsyncReply reply;
    std::memcpy(&reply, event->data, sizeof(reply));
    EXPECT_STREQ(event->path, e.path);
    EXPECT_EQ(reply.command, e.command);
    EXPECT_EQ(reply.resultcode, e.code);
    EXPECT_EQ(reply.tag, e.tag);
  }
  client.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);
  EXPECT_TRUE(log.contains("Error reply 0x8011 without a request reference."));
}

// A server may refuse and close at once: its reason must not be lost to the
// close.
TEST_F(BinmsgConnectionTest, AnErrorReplyFollowedByACloseKeepsTheServerReason) {
  auto connecting =
      std::async(std::launch::async, [&] { client.connect("127.0.0.1", server.port(),
                                                          QV_API_LEVEL_6); });
  server.acceptWithBanner(test::dataServerBanner(22, 4, 0));
  // Takes in the line the client sends after the banner. Closing a socket with unread input can
  // reset the link, and the error reply could be lost with it.
  server.peer().readLine();
  server.send(kError, 0, test::errorReply(0x801D, "too many clients"));
  server.peer().close();
  try {
    connecting.get();
    FAIL() << "connected";
  } catch (const ClientException& e) {
    EXPECT_EQ(e.errorCode(), 0x801D);
    EXPECT_THAT(e.what(), HasSubstr("too many clients"));
  }
  EXPECT_FALSE(client.isConnected());

  test::ScriptedServer second;
  second.connect(client);
  // Error and close both happen before the call starts. The call has to report the reason it can
  // still read, not the broken link.
  second.send(kError, 1, test::errorReply(0x8013, "shutting down"));
  second.peer().close();
  try {
    client.getDoubleData(path);
    FAIL() << "no error";
  } catch (const ApiServerException& e) {
    EXPECT_THAT(e.what(), HasSubstr("shutting down"));
  }
  // The reason has been reported once; from now on only the lost link is left to report.
  EXPECT_THROW(client.getDoubleData(path), QVIOException);
  EXPECT_FALSE(client.isConnected());
}

TEST_F(BinmsgConnectionTest, RepliesToReferencesNoRequestCarriedAreDroppedAtOnce) {
  server.connect(client);
  // No request has carried reference 999, so nobody can ever wait for these. They must not pile up
  // in front of the real reply.
  std::vector<Bytes> frames(1000, test::frame(kData, 999, doubleValue("/dev1/x", 1)));
  const auto replies = getReplies(1, 7.5);
  frames.insert(frames.end(), replies.begin(), replies.end());
  server.sendAll(frames);
  EXPECT_EQ(client.getDoubleData(path), 7.5);
  // Each of the 1000 frames is counted, while the two replies to the get are not.
  EXPECT_EQ(client.droppedMessageCount(), 1000u);
  EXPECT_TRUE(log.contains("replies to references that no request carried."));
  client.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);
  EXPECT_EQ(client.queuedMessageCount(), 0u);
}

TEST_F(BinmsgConnectionTest, PendingDataBeyondTheByteLimitIsDroppedAndCounted) {
  BinmsgTimeLimits small = limits();
  // One mebibyte, which the expected warning quotes as 1048576 bytes.
  small.pendingDataBytes = 1u << 20;
  BinmsgConnection bounded(small, clock.clock());
  server.connect(bounded);
  server.send(12, 1);
  bounded.subscribe(NodePath("/dev1/s"));
  const Bytes chunk = test::frame(
      kData, 0, test::dataMessage(QV_VALUE_TYPE_BYTE_ARRAY, 60000, "/dev1/s", Bytes(60000, 1)));
  // Eighty chunks of 60000 bytes make 4.8 million bytes, more than four times the limit. The
  // replies come last, so they arrive after the limit is exceeded and must survive the dropping.
  std::vector<Bytes> frames(80, chunk);
  const auto replies = getReplies(2, 7.5);
  frames.insert(frames.end(), replies.begin(), replies.end());
  server.sendAll(frames);
  EXPECT_EQ(bounded.getDoubleData(path), 7.5);
  // How many messages go depends on when the limit is noticed, so the check asks only that some
  // did.
  EXPECT_GT(bounded.droppedMessageCount(), 0u);
  EXPECT_TRUE(log.contains("Pending data exceeded the byte limit of 1048576 bytes. Dropped "
                           "pending data to avoid memory overflow."))
      << log.text();
}

TEST_F(BinmsgConnectionTest, AMalformedStreamedMessageIsDroppedNamedAndTheQueueDrains) {
  server.connect(client);
  // A type word of two bytes and one byte more: the 3 bytes that the error message names. Path and
  // value are missing.
  std::vector<Bytes> frames{test::frame(kData, 0, Payload().u16(QV_VALUE_TYPE_INTEGER_DATA).u8(1))};
  for (int i = 0; i < 200; ++i) {
    frames.push_back(test::frame(kData, 0, integerValue("/dev1/i", i)));
  }
  server.sendAll(frames);
  try {
    client.poll(*event, 1000ms);
    FAIL() << "the malformed message was not reported";
  } catch (const Exception& e) {
    EXPECT_THAT(e.what(), HasSubstr("Dropped the streamed message '1' of 3 bytes"));
  }
  // The broken message was removed when it was reported, so it does not fail a second poll. The
  // 200 sound ones behind it come out one for each poll.
  for (int i = 0; i < 200; ++i) {
    client.poll(*event, 1000ms);
    ASSERT_EQ(event->valueType, QV_VALUE_TYPE_INTEGER_DATA);
  }
  client.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);
  EXPECT_EQ(client.queuedMessageCount(), 0u);
}

// What an asynchronous caller's flow may do while a poll sleeps in it.
class DisconnectingFlow : public ExecutionFlow {
 public:
  // Keeps only a reference, so the connection has to outlive the flow.
  explicit DisconnectingFlow(ClientConnection& connection) : connection_(connection) {}
  // Does not sleep at all: it disconnects the very connection whose poll is calling it.
  void sleep(std::int64_t) override { connection_.disconnect(); }

 private:
  ClientConnection& connection_;
};

TEST_F(BinmsgConnectionTest, ADisconnectWhileAPollWaitsEndsThePollWithAConnectionError) {
  server.connect(client);
  server.send(kData, 0, integerValue("/dev1/i", 1));
  DisconnectingFlow flow(client);
  // Takes the one value that was sent. The next poll finds nothing and has to go through the
  // flow's sleep.
  client.poll(*event, 1000ms);
  EXPECT_THROW(client.pollWithYield(*event, 1000ms, flow), ApiConnectionException);
  EXPECT_FALSE(client.isConnected());
}

TEST_F(BinmsgConnectionTest, AHelloClaimingAHugePayloadIsRefusedAtItsHeader) {
  // The short limit bounds the wait if the claim in the header were believed and the client waited
  // for the payload.
  BinmsgConnection impatient(limits(2s));
  auto connecting = std::async(std::launch::async, [&] {
    impatient.connect("127.0.0.1", server.port(), QV_API_LEVEL_6);
  });
  server.acceptWithBanner(test::dataServerBanner(22, 4, 0));
  server.peer().readLine();
  // A header built by hand, since its length is not that of a real payload: 255 shifted by 20 bits
  // claims 267386880 bytes, and none follow. The refusal must rest on the header alone.
  server.peer().send(Payload().u16(1).u16(0).u32(255u << 20).u16(0).u16(0).get());
  try {
    connecting.get();
    FAIL() << "connected";
  } catch (const QVIOException& e) {
    EXPECT_THAT(e.what(), HasSubstr("exceeds the limit of 65536 bytes"));
  }
}

TEST_F(BinmsgConnectionTest, TheLateErrorOfAnEndedCallDoesNotFailTheNextOne) {
  BinmsgConnection impatient(limits(50ms));
  server.connect(impatient);
  // Ends the call with reference 1 while the server has sent nothing.
  EXPECT_THROW(impatient.getDoubleData(path), ApiTimeoutException);
  // This caller has already been told of the timeout. Unlike the error of an asynchronous set,
  // which the next call raises, this one is only logged.
  server.send(kError, 1, test::errorReply(0x4003));
  server.sendAll(getReplies(2, 7.5));
  EXPECT_EQ(impatient.getDoubleData(path), 7.5);
  EXPECT_TRUE(log.contains("late error reply 0x4003"));
}

// One numeric reply with the results expected from both getters.
struct GetCase {
  std::uint16_t dataType;
  Bytes values;
  double asDouble;
  std::int64_t asInteger;
};

TEST_F(BinmsgConnectionTest, GetsConvertEveryNumericReply) {
  server.connect(client);
  // Conversion to an integer cuts towards zero: 2.9 gives 2 and -2.9 gives -2. In types 32 and 33
  // the 99 in front of the value must not be taken for the value.
  const GetCase cases[] = {
      {1, Payload().f64(2.9), 2.9, 2},           {1, Payload().f64(-2.9), -2.9, -2},
      {2, Payload().i64(-7), -7.0, -7},          {32, Payload().u64(99).f64(1.5), 1.5, 1},
      {33, Payload().u64(99).i64(12), 12.0, 12},
  };
  std::uint16_t reference = 1;
  for (const GetCase& c : cases) {
    // Each reply is sent twice, first for the double getter and then for the integer one, so the
    // five cases use references 1 to 10.
    for (int asInteger = 0; asInteger < 2; ++asInteger) {
      server.sendAll(
          {test::frame(6, reference, test::countReply(1)),
           test::frame(kData, reference, test::dataMessage(c.dataType, 1, "/dev1/x", c.values))});
      ++reference;
      if (asInteger == 1) {
        EXPECT_EQ(client.getIntegerData(path), c.asInteger) << c.dataType;
      } else {
        EXPECT_EQ(client.getDoubleData(path), c.asDouble) << c.dataType;
      }
    }
  }
}

TEST_F(BinmsgConnectionTest, GetsRefuseWhatTheyCannotConvert) {
  server.connect(client);
  struct Refusal {
    Bytes data;
    std::string message;
  };
  // The first has a type that no getter converts; the second has a known type but holds two
  // values.
  const Refusal refusals[] = {
      {test::dataMessage(34, 1, "/dev1/x", Payload().u64(0).f64(1).f64(2)),
       "Illegal data type during processing of get command data."},
      {test::dataMessage(1, 2, "/dev1/x", Payload().f64(1).f64(2)),
       "A get command should only return a single value."},
  };
  std::uint16_t reference = 1;
  for (const Refusal& r : refusals) {
    server.sendAll(
        {test::frame(6, reference, test::countReply(1)), test::frame(kData, reference, r.data)});
    // A refused get has used its reference, and the next one works on the same connection.
    ++reference;
    try {
      client.getDoubleData(path);
      ADD_FAILURE() << r.message;
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), r.message);
    }
  }
  // A count of 0 means that no node matched, so no data frame follows.
  server.send(6, reference, test::countReply(0));
  EXPECT_THROW(client.getDoubleData(path), ApiNotFoundException);
}

TEST_F(BinmsgConnectionTest, AListingOfSeveralPathsIsRefusedWithoutAskingTheServer) {
  server.connect(client);
  try {
    client.listNodes(NodePaths(std::string("/dev1/a,/dev1/b")), 0);
    FAIL() << "listed";
  } catch (const QVAPIException& e) {
    EXPECT_EQ(e.errorCode(), 0x801C);
    EXPECT_STREQ(e.what(), "Multiple path expressions are not allowed in listNodes().");
  }
  // The error comes from the client itself; nothing has reached the server.
  EXPECT_TRUE(server.idle());
}

TEST_F(BinmsgConnectionTest, UnsubscribeReturnsTheNamesListedBeforehand) {
  server.connect(client);
  // Newlines separate the names. The first comes in upper case and is returned in lower case.
  const std::string names = "/DEV1/DEMODS/0/SAMPLE\n/dev1/demods/1/sample";
  Bytes listing(names.begin(), names.end());
  listing.push_back(0);
  // Type 3 answers the listing with reference 1, type 14 the unsubscribe with reference 2. The
  // concrete names come from the listing, since the caller passed only a wildcard.
  server.sendAll({test::frame(3, 1, listing), test::frame(14, 2)});
  EXPECT_THAT(client.unsubscribe(NodePath("/dev1/demods/*/sample")),
              ElementsAre("/dev1/demods/0/sample", "/dev1/demods/1/sample"));
  const Request list = server.read();
  EXPECT_EQ(list.type, 2);
  EXPECT_EQ(list.payload, Bytes(Payload().text("/dev1/demods/*/sample").u32(39)));
  EXPECT_EQ(server.read().type, 13);
}

TEST_F(BinmsgConnectionTest, AMultiNodeGetThatTimesOutCancelsItsRequest) {
  BinmsgConnection impatient(limits(50ms));
  server.connect(impatient);
  EXPECT_THROW(impatient.getNodes(NodePaths(std::string("/dev1/a,/dev1/b")), 0),
               ApiTimeoutException);
  const Request get = server.read();
  EXPECT_EQ(get.type, 37);
  // The cancel is a request with a reference of its own. Its payload holds a count of one and then
  // the reference of the get that was given up.
  const Request cancel = server.read();
  EXPECT_EQ(cancel.type, 40);
  EXPECT_NE(cancel.reference, get.reference);
  EXPECT_EQ(cancel.payload, Bytes(Payload().u32(1).u16(get.reference)));
}

TEST_F(BinmsgConnectionTest, ByteSetStatusesBecomeTheirErrors) {
  server.connect(client);
  std::uint16_t reference = 1;
  // Queues one acknowledgement, makes one byte set and returns the error text. The reference is
  // captured by reference and goes up with each call, so the order of the calls below matters.
  auto statusOf = [&](std::uint32_t status) -> std::string {
    server.send(kAck, reference, test::countReply(status));
    // Only a successful set is followed by the value, so the failing ones must not wait for it.
    if (status == 1) {
      server.send(kData, reference, integerValue("/dev1/x", 8));
    }
    ++reference;
    try {
      client.setStringData(path, "bad word", SetValueMode::plain);
    } catch (const ClientException& e) {
      return e.what();
    }
    return "accepted";
  };
  // Statuses 0 and 4 name the path, 3 names the rejected keyword, and the unknown 7 becomes the
  // internal error with its default text. The success at the end shows that the failures left the
  // connection usable.
  EXPECT_THAT(statusOf(0), HasSubstr("Path '/dev1/x'."));
  EXPECT_THAT(statusOf(3), HasSubstr("Keyword 'bad word'."));
  EXPECT_THAT(statusOf(4), HasSubstr("Path '/dev1/x'."));
  EXPECT_EQ(statusOf(7), ApiInternalException().what());
  EXPECT_EQ(statusOf(1), "accepted");
}

TEST_F(BinmsgConnectionTest, VectorsGoInBlocksOfAtMost1024BytesWithProgress) {
  server.connect(client);
  auto progress = std::make_shared<RecordingProgress>();
  client.setProgressCallback(progress);
  // All three acknowledgements carry reference 1, because the blocks of one upload share a
  // reference.
  server.sendAll({test::frame(32, 1), test::frame(32, 1), test::frame(32, 1)});
  const std::vector<std::uint8_t> bytes(2500, 7);
  client.setVector(path, bytes.data(), QV_VECTOR_ELEMENT_TYPE_UINT8, bytes.size(),
                   SetValueMode::plain);
  // Progress starts at 0 and moves with each block: 1024 of 2500 is 0.4096, 2048 of 2500 is
  // 0.8192.
  EXPECT_THAT(progress->fractions, ElementsAre(0.0, 0.4096, 0.8192, 1.0));
  const std::uint32_t counts[] = {1024, 1024, 452};
  for (std::uint64_t block = 0; block < 3; ++block) {
    const Request r = server.read();
    EXPECT_EQ(r.type, 31);
    EXPECT_EQ(r.reference, 1);
    // Each block repeats the path and the total of 2500, then gives its own offset and count. The
    // offsets are 0, 1024 and 2048.
    const Bytes head =
        Payload().text("/dev1/x").u64(2500).u64(block * 1024).u32(counts[block]).u8(0);
    ASSERT_EQ(r.payload.size(), head.size() + counts[block]);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), r.payload.begin()));
  }

  const std::vector<double> complexValues(2 * 100, 1.0);
  server.sendAll({test::frame(32, 2), test::frame(32, 2)});
  client.setVector(path, complexValues.data(), QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 100,
                   SetValueMode::plain);
  // A complex double takes 16 bytes, so 64 elements fill a block of 1024 and 36 are left for the
  // second. In front come 2 bytes of length, 7 of path and 21 of counts and type.
  EXPECT_EQ(server.read().payload.size(), 2 + 7 + 21 + 64 * 16u);
  EXPECT_EQ(server.read().payload.size(), 2 + 7 + 21 + 36 * 16u);
}

TEST_F(BinmsgConnectionTest, ACancelledUploadIsReportedAsCancelled) {
  server.connect(client);
  auto progress = std::make_shared<RecordingProgress>();
  // Lets one block through before it cancels.
  auto cancel = std::make_shared<CancelAfter>(1);
  client.setProgressCallback(progress);
  client.setCancelCallback(cancel);
  const std::vector<std::uint8_t> bytes(2500, 7);
  try {
    // No acknowledgement is scripted, so a cancelled upload has to end without waiting for one.
    client.setVector(path, bytes.data(), QV_VECTOR_ELEMENT_TYPE_UINT8, bytes.size(),
                     SetValueMode::plain);
    FAIL() << "a cancelled upload was reported as done";
  } catch (const QVInterruptException& e) {
    EXPECT_THAT(e.what(), HasSubstr("cancelled after 1024 of 2500 elements"));
  }
  // The last fraction agrees with the 1024 elements named in the error.
  EXPECT_THAT(progress->fractions, ElementsAre(0.0, 0.4096));
  EXPECT_EQ(server.read().type, 31);
}

// Cancels from the moment every element is sent.
class CancelOnceAllIsSent : public CancelCallback, public ProgressCallback {
 public:
  bool isCancelled() override { return sentAll_; }
  // One object serves as both callbacks: the report of a finished transfer is what turns the
  // cancel on.
  void onProgress(double fraction) override { sentAll_ = fraction >= 1.0; }

 private:
  // Atomic because the upload runs on a different thread from the test.
  std::atomic<bool> sentAll_{false};
};

// Once the last block is sent the device takes the whole vector, so the
// upload runs to its end and reports what its acknowledgements say. A cancel
// then used to end the wait and report the upload interrupted.
TEST_F(BinmsgConnectionTest, ACancelAfterTheLastBlockLeavesTheUploadToItsReplies) {
  struct Case {
    const char* name;
    // Type and payload of each reply.
    std::vector<std::pair<std::uint16_t, Bytes>> replies;
    // The code that the upload has to raise, or 0 when it has to succeed.
    int serverCode;
  };
  const Case cases[] = {
      {"all taken", {{32, {}}, {32, {}}, {32, {}}}, 0},
      {"the last block refused", {{32, {}}, {32, {}}, {kError, test::errorReply(0x8010)}}, 0x8010},
  };
  server.connect(client);
  const std::vector<std::uint8_t> bytes(2500, 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto cancel = std::make_shared<CancelOnceAllIsSent>();
    client.setCancelCallback(cancel);
    client.setProgressCallback(cancel);
    // On its own thread, so that the test can take all three blocks before it answers any. The
    // client is then waiting for its replies with the cancel already on.
    auto upload = std::async(std::launch::async, [&] {
      try {
        client.setVector(path, bytes.data(), QV_VECTOR_ELEMENT_TYPE_UINT8, bytes.size(),
                         SetValueMode::plain);
      } catch (const ApiServerException& e) {
        return static_cast<int>(e.errorCode());
      }
      return 0;
    });
    std::uint16_t reference = 0;
    for (int block = 0; block < 3; ++block) {
      const Request r = server.read();
      EXPECT_EQ(r.type, 31);
      // Taken from the blocks themselves, so the replies fit whichever upload is running.
      reference = r.reference;
    }
    std::vector<Bytes> replies;
    for (const auto& [type, payload] : c.replies) {
      replies.push_back(test::frame(type, reference, payload));
    }
    server.sendAll(replies);
    EXPECT_EQ(upload.get(), c.serverCode);
  }
}

TEST_F(BinmsgConnectionTest, AVectorErrorReplyFailsTheUpload) {
  server.connect(client);
  // The 2000 bytes go in blocks of 1024 and 976; the first is taken and the second refused.
  server.sendAll({test::frame(32, 1), test::frame(kError, 1, test::errorReply(0x8010))});
  const std::vector<std::uint8_t> bytes(2000, 7);
  EXPECT_EQ(serverCodeOf([&] {
              client.setVector(path, bytes.data(), QV_VECTOR_ELEMENT_TYPE_UINT8, bytes.size(),
                               SetValueMode::plain);
            }),
            0x8010);
}

TEST_F(BinmsgConnectionTest, AnUploadToAPeerThatStopsReadingFailsWithinTheStallLimit) {
  SessionLimits session;
  session.transferStall = 300ms;
  BinmsgConnection stalled(limits(), clock.clock(), session);
  server.connect(stalled);
  // At 64 MiB this is far more than socket buffers normally hold. As the server reads nothing,
  // sending comes to a standstill.
  const std::vector<std::uint8_t> bytes(64u << 20, 7);
  try {
    stalled.setVector(path, bytes.data(), QV_VECTOR_ELEMENT_TYPE_UINT8, bytes.size(),
                      SetValueMode::plain);
    FAIL() << "the upload did not stall";
  } catch (const ApiConnectionException& e) {
    EXPECT_THAT(e.what(), HasSubstr("the data server took nothing within 300 ms"));
  }
  // A stall costs the connection, not just the upload.
  EXPECT_FALSE(stalled.isConnected());
}

// The code and text of the error a call raises.
std::string failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    return std::to_string(e.errorCode()) + ": " + e.what();
  }
  return "no error";
}

// The end of a transaction kept only the refusal of a missing node: a
// byte-array set refused for its type or keyword left the list reporting
// success with the value not set.
TEST_F(BinmsgConnectionTest, AListRaisesEveryRefusalOfAnAcknowledgementThatItsSetRaisesAlone) {
  using Set = std::function<void(SetValueMode)>;
  const Set number = [&](SetValueMode mode) { client.setDoubleData(path, 1, mode); };
  const Set bytes = [&](SetValueMode mode) { client.setStringData(path, "sideways", mode); };
  // The word means different things: for a number it counts the nodes that were set, for bytes it
  // is a status. Hence 0 fails both, while 3, 4 and 9 are tried with bytes only.
  const struct {
    const char* name;
    Set set;
    std::uint32_t word;
  } rows[] = {
      {"number, no node", number, 0},       {"bytes, no node", bytes, 0},
      {"bytes, keyword", bytes, 3},         {"bytes, type mismatch", bytes, 4},
      {"bytes, unknown status", bytes, 9},
  };
  server.connect(client);
  std::uint16_t reference = 1;
  for (const auto& row : rows) {
    server.send(kAck, reference++, test::countReply(row.word));
    const std::string alone = failureOf([&] { row.set(SetValueMode::plain); });
    // Without this check, two sets that both succeeded would compare as equal below.
    EXPECT_NE(alone, "no error") << row.name;
    client.beginTransaction();
    row.set(SetValueMode::transactional);
    // A row uses three references: the lone set, the set inside the transaction and its end. The
    // first row has 1, 2 and 3, and the next starts at 4.
    server.sendAll({test::frame(kAck, reference, test::countReply(row.word)),
                    test::frame(51, reference + 1)});
    reference += 2;
    EXPECT_EQ(failureOf([&] { client.endTransaction(); }), alone) << row.name;
  }

  // Of several refusals the first is raised and the others are logged.
  client.beginTransaction();
  bytes(SetValueMode::transactional);
  number(SetValueMode::transactional);
  // The byte set fails first with a type mismatch, the number then finds no node. The end raises
  // the former and logs the latter.
  server.sendAll({test::frame(kAck, reference, test::countReply(4)),
                  test::frame(kAck, reference + 1, test::countReply(0)),
                  test::frame(51, reference + 2)});
  EXPECT_THAT(failureOf([&] { client.endTransaction(); }), HasSubstr("TypeMismatch"));
  EXPECT_THAT(log.text(), HasSubstr("A further set of the transaction failed: QVAPINotFoundException"));
}

TEST_F(BinmsgConnectionTest, TransactionalSetsWaitInTheSendBufferUntilTheTransactionEnds) {
  server.connect(client);
  client.beginTransaction();
  EXPECT_FALSE(client.setIntegerData(path, 5, SetValueMode::transactional));
  // Not even the begin has been sent yet.
  EXPECT_TRUE(server.idle());
  // The set took reference 1, so the end carries 2.
  server.send(51, 2);
  client.endTransaction();
  // The buffer goes out in the order of the calls: begin, set, end.
  EXPECT_EQ(server.read().type, 52);
  const Request set = server.read();
  EXPECT_EQ(set.type, 7);
  EXPECT_EQ(set.reference, 1);
  EXPECT_EQ(server.read().type, 53);
}

// Reads the data as one double, so it fits only events of that type. The text has six decimals, as
// std::to_string writes them.
class EventPaths : public NodeDataVisitor {
 public:
  void visit(const QVEvent& event) override {
    double value;
    std::memcpy(&value, event.data, sizeof(value));
    seen.push_back(std::string(event.path) + "=" + std::to_string(value));
  }
  std::vector<std::string> seen;
};

TEST_F(BinmsgConnectionTest, AMultiNodeGetHandsOutLazyEventsAndFailsOnANodeError) {
  server.connect(client);
  const NodePaths paths(std::string("/dev1/a,/dev1/b"));
  // Type 38 announces two nodes and type 39 closes the list; the values lie between them.
  server.sendAll({test::frame(38, 1, test::countReply(2)),
                  test::frame(kData, 1, doubleValue("/dev1/a", 1)),
                  test::frame(kData, 1, doubleValue("/dev1/b", 2)), test::frame(39, 1)});
  auto events = client.getNodes(paths, 0);
  // Disconnecting before anything is decoded shows that the events hold their own data and do not
  // need the link.
  client.disconnect();
  EventPaths visitor;
  for (const auto& e : events) {
    EXPECT_FALSE(e->hasMore());
    e->decode(visitor);
  }
  EXPECT_THAT(visitor.seen, ElementsAre("/dev1/a=1.000000", "/dev1/b=2.000000"));

  test::ScriptedServer second;
  second.connect(client);
  second.sendAll(
      {test::frame(38, 2, test::countReply(2)), test::frame(kData, 2, doubleValue("/dev1/a", 1)),
       test::frame(kError, 2, Payload().u16(0x4003).text("/DEV1/B")), test::frame(39, 2)});
  try {
    client.getNodes(paths, 0);
    FAIL() << "a node error was not reported";
  } catch (const Exception& e) {
    // The exception speaks for the whole get. Which node failed stands only in the log, with
    // 0x4003 written as 16387 and the path in lower case.
    EXPECT_STREQ(e.what(),
                 "Getting one or more nodes from the data server failed. Refer to the log file "
                 "for details.");
  }
  EXPECT_TRUE(log.contains("Getting node '/dev1/b' failed with error 16387."));
}

// The payload of a listing reply: the names and a zero byte at the end.
Bytes listing(const std::string& names) {
  Bytes bytes(names.begin(), names.end());
  bytes.push_back(0);
  return bytes;
}

TEST_F(BinmsgConnectionTest, SyncOnTheOlderFamilyEchoesEveryDevice) {
  server.connect(client, QV_API_LEVEL_1, test::olderFamilyBanner(22, 4, 0));
  // On its own thread, because the client chooses the echo value and the server has to read it
  // before it can answer.
  auto synced = std::async(std::launch::async, [&] { client.sync(); });
  const Request list = server.read();
  EXPECT_EQ(list.type, 2);
  EXPECT_EQ(list.payload, Bytes(Payload().text("/").u32(0)));
  // Three names are listed, but the test expects echo requests only for the two devices.
  server.send(3, list.reference, listing("dev100,dev200,zi"));
  std::vector<std::int64_t> echoes;
  for (const std::string device : {"dev100", "dev200"}) {
    const Request subscribe = server.read();
    EXPECT_EQ(subscribe.type, 11);
    EXPECT_EQ(subscribe.payload, Bytes(Payload().text("/" + device + "/status/echoread")));
    // The subscription is confirmed before the value is written, so the echo cannot come before
    // the client is listening.
    server.send(12, subscribe.reference);
    const Request write = server.read();
    EXPECT_EQ(write.type, 7);
    const Bytes path = Payload().text("/" + device + "/status/echowrite");
    ASSERT_EQ(write.payload.size(), path.size() + 8);
    std::int64_t value;
    std::memcpy(&value, write.payload.data() + path.size(), sizeof(value));
    echoes.push_back(value);
  }
  // One sync uses the same value for each device.
  EXPECT_EQ(echoes[0], echoes[1]);
  // The echoes may come in any order, so dev200 goes first. For dev100 a value one too high comes
  // before the right one and must not count as its echo.
  server.sendAll({test::frame(kData, 0, integerValue("/dev200/status/echoread", echoes[0])),
                  test::frame(kData, 0, integerValue("/dev100/status/echoread", echoes[0] + 1)),
                  test::frame(kData, 0, integerValue("/dev100/status/echoread", echoes[0]))});
  for (const std::string device : {"dev100", "dev200"}) {
    const Request unsubscribe = server.read();
    EXPECT_EQ(unsubscribe.type, 13);
    EXPECT_EQ(unsubscribe.payload, Bytes(Payload().text("/" + device + "/status/echoread")));
    server.send(14, unsubscribe.reference);
  }
  synced.get();
}

TEST_F(BinmsgConnectionTest, TheOlderFamilyHasNoTransactionsNorTaggedRequests) {
  server.connect(client, QV_API_LEVEL_1, test::olderFamilyBanner(22, 4, 0));
  server.sendAll({test::frame(12, 1), test::frame(kAck, 2, test::countReply(1)),
                  test::frame(kData, 2, integerValue("/dev1/x", 4))});
  // Returns false because no tagged reply will come, yet an ordinary subscribe goes out and takes
  // reference 1.
  EXPECT_FALSE(client.asyncSubscribe(path, true, 7));
  // Without transactions the set runs at once and waits. It returns 4, the value the server
  // confirmed, not the 5 that was asked for.
  EXPECT_EQ(client.setIntegerData(path, 5, SetValueMode::transactional), 4);
  EXPECT_EQ(server.read().type, 11);
  EXPECT_EQ(server.read().type, 7);
}

TEST_F(BinmsgConnectionTest, SyncOnADataServerDropsPendingDataSilently) {
  server.connect(client);
  // The streamed value lies in front of the reply to the sync, which has to discard it.
  server.sendAll({test::frame(kData, 0, doubleValue("/dev1/s", 1)), test::frame(27, 1)});
  client.sync();
  server.send(27, 2);
  // On a data server this sends the same request type as a sync, and the same reply type answers
  // it.
  client.echoDevice(DeviceSerial("dev1"));
  EXPECT_EQ(server.read().type, 26);
  EXPECT_EQ(server.read().type, 26);
  client.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);
  // Here dropping the data is what the call is for, so it gives no warning.
  EXPECT_FALSE(log.contains("Dropped pending data"));
}

TEST(EchoGeneratorTest, DrawsFromSeveralThreadsDoNotRepeatEachOther) {
  constexpr int kThreads = 4;
  constexpr int kDraws = 20000;
  std::vector<std::future<std::vector<std::uint32_t>>> draws;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread fills a vector of its own, so the generator is the only thing the threads could
    // share.
    draws.push_back(std::async(std::launch::async, [] {
      std::vector<std::uint32_t> values;
      for (int i = 0; i < kDraws; ++i) {
        values.push_back(drawEchoValue());
      }
      return values;
    }));
  }
  std::vector<std::uint32_t> all;
  for (auto& d : draws) {
    const std::vector<std::uint32_t> values = d.get();
    all.insert(all.end(), values.begin(), values.end());
  }
  // std::unique removes only neighbours that are equal, so the draws of all threads are sorted
  // together first.
  std::sort(all.begin(), all.end());
  const auto repeats =
      all.size() - static_cast<std::size_t>(std::unique(all.begin(), all.end()) - all.begin());
  // 80000 random 32-bit draws repeat about once; shared generator state would
  // repeat far more often.
  EXPECT_LT(repeats, 10u);
}

}  // namespace
}  // namespace qvn::binmsg
