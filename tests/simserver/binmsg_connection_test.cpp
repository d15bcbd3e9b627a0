/*
 * Runs a real client connection against an in-process simulated server and checks what callers
 * see: values, errors, log lines and streamed data. Most tests use a fixture that starts one
 * server and connects one client; some add further connections or servers with other time limits
 * or revisions. Samples and replies reach the client over the same connection, so many tests first
 * queue samples behind a get and then look at what a later call returns, drops or reports. The
 * server's model is also read directly, to tell what the server holds from what the client was
 * told.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "binmsg/binmsg_connection.hpp"
#include "binmsg/connection_doubles.hpp"
#include "foundation/exception.hpp"
#include "foundation/result_code.hpp"
#include "nodedata/node_data.hpp"
#include "simserver/sim_server.hpp"
#include "support/log_capture.hpp"

// The connection against the simulated data server on loopback. The devices'
// clock moves only when a test advances it, so streamed samples come exactly
// when a test asks for them; the connection's own clock is a second manual
// one for its time limits.

namespace qvn::binmsg {
namespace {

using namespace std::chrono_literals;
using test::CancelAfter;
using test::RecordingProgress;
using test::serverCodeOf;
using test::shortLimits;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Demodulators start at 1000 samples per second of a 60 MHz clock.
constexpr std::uint64_t kTicksPerSample = 60000;
const NodePath kSample("/dev2345/demods/0/sample");
const NodePath kFrequency("/dev2345/oscs/0/freq");
const NodePath kReadOnly("/dev2345/features/serial");
const NodePath kProgram("/dev2345/awgs/0/sequencer/program");
const NodePath kWave("/dev2345/awgs/0/waveform/waves/0");
constexpr double kInitialFrequency = 100000;

// Matches the fragment anywhere in a line, so severity and other leading text do not matter.
std::size_t linesWith(const test::LogCapture& log, const std::string& fragment) {
  const std::vector<std::string> lines = log.lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
    return l.find(fragment) != std::string::npos;
  }));
}

// The fixture's client is the server's connection 0; connections a test opens later count on from
// 1, which is the index that setFaults and awaitRequests take.
class SimServerConnectionTest : public ::testing::Test {
 protected:
  // Servers made from these options share the one device clock, so advancing it also drives the
  // streams of a second server.
  simserver::SimServerOptions options(std::uint32_t revision = 240112345) const {
    simserver::SimServerOptions o;
    o.clock = deviceClock;
    o.revision = revision;
    return o;
  }

  void SetUp() override { connectTo(client, server); }

  static void connectTo(BinmsgConnection& connection, const simserver::SimServer& to) {
    connection.connect("127.0.0.1", to.port(), QV_API_LEVEL_6);
  }

  // Reads the model without a request, so it neither disturbs the client's queue nor adds to the
  // server's request count. A path that matches nothing makes at(0) throw.
  simserver::NodeValue valueOf(const NodePath& path) {
    return server.model().read(server.model().find(path.str()).at(0)).value;
  }

  // Streams count samples of the subscribed demodulator 0. They leave in the
  // server's pass that answers the get at the latest, so a later reply is
  // found behind them.
  void streamBehindAGet(std::uint64_t count) {
    // The clock must move before the get: five samples are 300000 ticks, and the get then brings
    // them into the client's queue ahead of its reply.
    deviceClock->advance(count * kTicksPerSample);
    client.getDoubleData(kFrequency);
  }

  // Declared first, so that it is there before the server and client start and still there while
  // they shut down.
  test::LogCapture log;
  test::ManualOffsetClock time;
  // Must stay above the server, whose initializer calls options() and copies this pointer; members
  // are initialized in the order of declaration.
  std::shared_ptr<simserver::ManualClock> deviceClock = std::make_shared<simserver::ManualClock>();
  simserver::SimServer server{options()};
  // Takes its clock from the member time, which therefore has to be declared earlier. Being
  // declared after the server, the client is destroyed before it.
  BinmsgConnection client{shortLimits(), time.clock()};
  std::unique_ptr<QVEvent> event{new QVEvent()};
};

struct CapabilityRow {
  std::uint32_t revision;
  bool transactions;
  bool acknowledgedValues;
  std::vector<std::string> warnings;
};

// One connection object goes from newer servers to older ones, so a
// capability kept from the last server shows.
TEST_F(SimServerConnectionTest, CapabilitiesFollowTheServerVersion) {
  // Transactions begin at revision 63300, as the last two rows show on either side of it.
  // Acknowledged values need a newer server: 63300 lacks them and 220300000 has them.
  const CapabilityRow rows[] = {
      {220400000, true, true, {}},
      {220300000, true, true, {}},
      {63300, true, false, {test::kNoAcknowledgedValues}},
      {63299, false, false, {test::kNoAcknowledgedValues, test::kNoTransactions}},
  };
  for (const CapabilityRow& row : rows) {
    SCOPED_TRACE(row.revision);
    // A capture for each row, so warnings from an earlier server cannot satisfy a later row.
    test::LogCapture rowLog;
    simserver::SimServer versioned(options(row.revision));
    connectTo(client, versioned);
    EXPECT_FALSE(client.isKrtServer());
    EXPECT_EQ(client.hasTransactionSupport(), row.transactions);
    EXPECT_EQ(client.hasHighLevelGetSupport(), row.transactions);
    test::expectCapabilityWarnings(rowLog, row.warnings);
    // 6e6 lies above the node's range and the server takes 5e6. A server that acknowledges values
    // reports that 5e6; from an older one the result is empty, even for a synchronous set.
    EXPECT_EQ(client.setDoubleData(kFrequency, 6e6, SetValueMode::synchronous),
              row.acknowledgedValues ? std::optional<double>(5e6) : std::nullopt);
    if (row.transactions) {
      client.beginTransaction();
      client.setDoubleData(kFrequency, 7, SetValueMode::transactional);
      client.endTransaction();
      EXPECT_EQ(client.getDoubleData(kFrequency), 7);
    }
  }
  // The last row's server is already destroyed here, so the disconnect must also work with the
  // peer gone. It takes the capabilities back and returns the API level to 1.
  client.disconnect();
  EXPECT_FALSE(client.isConnected());
  EXPECT_FALSE(client.hasTransactionSupport());
  EXPECT_FALSE(client.hasHighLevelGetSupport());
  EXPECT_EQ(client.getApiLevel(), QV_API_LEVEL_1);
}

TEST_F(SimServerConnectionTest, AReplyIsFoundBehindStreamedDataThatAPollStillDelivers) {
  // Value type 0 with count 0 is how a poll says that nothing has arrived.
  client.poll(*event, 0ms);
  EXPECT_EQ(event->valueType, 0u);
  EXPECT_EQ(event->count, 0u);
  client.subscribe(kSample);
  streamBehindAGet(5);
  EXPECT_EQ(client.getDoubleData(kFrequency), kInitialFrequency);

  // Time-out 0 still hands out what has arrived.
  client.poll(*event, 0ms);
  ASSERT_EQ(event->valueType, QV_VALUE_TYPE_DEMOD_SAMPLE);
  // The five samples come as one event, not as five.
  ASSERT_EQ(event->count, 5u);
  EXPECT_STREQ(event->path, "/DEV2345/DEMODS/0/SAMPLE");
  for (std::uint64_t i = 0; i < 5; ++i) {
    QVDemodSample sample;
    std::memcpy(&sample, event->data + i * sizeof(sample), sizeof(sample));
    // The device clock starts at zero, so the samples are stamped 60000, 120000 and so on up to
    // 300000.
    EXPECT_EQ(sample.timestamp, (i + 1) * kTicksPerSample);
  }
  // Delivered samples leave the queue, so a second poll finds nothing.
  client.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);
  EXPECT_EQ(event->count, 0u);
}

TEST_F(SimServerConnectionTest, UnpolledDataIsDroppedOnceButNeverTheAwaitedReply) {
  client.subscribe(kSample);
  streamBehindAGet(5);
  // Eleven seconds pass the ten-second limit with the samples already queued. The next get has to
  // drop them and still find its own reply; the get after it must not warn again.
  time.advance(11s);
  EXPECT_EQ(client.getDoubleData(kFrequency), kInitialFrequency);
  EXPECT_EQ(client.getDoubleData(kFrequency), kInitialFrequency);
  EXPECT_EQ(linesWith(log, "No poll within 10 sec. Dropped pending data to avoid memory overflow."),
            1u);
  client.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);
}

// A demodulator at 1 kSa/s and a get every 50 ms, never a poll. Every get
// takes in a short receive; each held a receive buffer of 1 MiB and counted
// so, which reached the byte limit within seconds (the default limit within
// eight). What the unpolled samples hold stays near their size now, and
// they go only by the ten-second rule, its warning as it stands and the
// counts in a debug record of their own.
TEST_F(SimServerConnectionTest, UnpolledSamplesHoldTheirSizeAndGoOnlyByTheTenSecondRule) {
  test::LogCapture debugLog(logging::debug);
  BinmsgTimeLimits limits = shortLimits();
  // Set well above what this test streams, so that only the time rule can cause a drop.
  limits.pendingDataBytes = 64u << 20;
  BinmsgConnection getter(limits, time.clock());
  connectTo(getter, server);
  const auto start = std::chrono::steady_clock::now();
  // Demodulator 1 is subscribed on this connection only; the fixture's client stays idle.
  getter.subscribe(NodePath("/dev2345/demods/1/sample"));
  constexpr auto kGetEvery = 50ms;
  // Taken off the buffer count below, so that the bound covers only buffers beyond these.
  constexpr std::size_t kPostedReceives = 13;
  std::optional<int> firstDrop;
  // 210 gets of 50 ms add 10.5 seconds. The limit is reached at get 199, since 200 * 50 ms is 10
  // s, and the rest show that no second drop follows.
  for (int get = 0; get < 210; ++get) {
    // 50 ms at 1000 samples per second is 50 samples, or 3000000 ticks.
    deviceClock->advance(kTicksPerSample * (kGetEvery / 1ms));
    time.advance(kGetEvery);
    ASSERT_EQ(getter.getDoubleData(kFrequency), kInitialFrequency);
    if (getter.droppedMessageCount() > 0) {
      if (!firstDrop) {
        firstDrop = get;
        // The connection's clock is real time plus what the test added.
        const auto passed = (get + 1) * kGetEvery + (std::chrono::steady_clock::now() - start);
        // On a slow machine the drop may come before get 199, because real time counts as well; so
        // the time passed is checked, not the get's number.
        EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(passed).count(), 10000)
            << "dropped at get " << get;
      }
      // After the drop the size bounds are no longer checked, but the gets go on.
      continue;
    }
    const std::uint64_t received = getter.receivedBytes();
    ASSERT_LE(getter.heldBytes(), received) << "get " << get;
    // Buffers count at their full 1 MiB and may exceed the bytes received by at most 2 MiB: with
    // half a MiB received, two extra buffers pass and three fail.
    ASSERT_LE((getter.receiveBufferCount() - kPostedReceives) * (1u << 20), received + (2u << 20))
        << "get " << get << ": " << getter.receiveBufferCount() << " receive buffers hold "
        << received << " bytes";
  }
  ASSERT_TRUE(firstDrop);
  const std::vector<std::string> lines = debugLog.lines();
  // Compares the end of each line, so the severity tag must stand right before the text and
  // nothing may follow it. The size check keeps the start position from wrapping on lines shorter
  // than the text.
  const auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.size() >= text.size() &&
             line.compare(line.size() - text.size(), text.size(), text) == 0;
    });
  };
  EXPECT_EQ(
      count("[warning] No poll within 10 sec. Dropped pending data to avoid memory overflow."), 1);
  const std::string dropped = std::to_string(getter.droppedMessageCount());
  // The same number twice means that the one drop accounts for the total.
  EXPECT_EQ(count("[debug] Dropped " + dropped + " messages, " + dropped + " in all."), 1);
  EXPECT_EQ(linesWith(log, "Pending data exceeded"), 0u);
  EXPECT_LT(getter.heldBytes(), 1u << 20);
}

TEST_F(SimServerConnectionTest, FailedSetsNobodyWaitsForSurfaceAtTheNextCall) {
  // Nothing waits for this set's reply, so its refusal is thrown by the next call, here a get that
  // has no fault of its own. It is thrown once: the get after that works again.
  EXPECT_FALSE(client.setDoubleData(kReadOnly, 1, SetValueMode::asynchronous));
  EXPECT_EQ(serverCodeOf([&] { client.getDoubleData(kFrequency); }), result::readOnly);
  EXPECT_EQ(client.getDoubleData(kFrequency), kInitialFrequency);

  client.setIntegerData(kReadOnly, 1, SetValueMode::asynchronous);
  // A poll reports it as well. The 5000 ms is an upper limit on the wait for the error to arrive.
  EXPECT_EQ(serverCodeOf([&] { client.poll(*event, 5000ms); }), result::readOnly);

  client.beginTransaction();
  client.setIntegerData(kReadOnly, 2, SetValueMode::transactional);
  client.setDoubleData(kFrequency, 3, SetValueMode::transactional);
  // Within a transaction the refusal surfaces at the end and does not undo the other sets: the
  // frequency still becomes 3.
  EXPECT_EQ(serverCodeOf([&] { client.endTransaction(); }), result::readOnly);
  EXPECT_EQ(client.getDoubleData(kFrequency), 3);
}

// The mend: no reference is carried by two requests in flight, so a long
// transaction never takes another request's reply for its own.
TEST_F(SimServerConnectionTest, RequestsBeyondTheFreeReferencesAreRefusedOrWaitForReplies) {
  // Tens of thousands of replies, at the transaction's end and behind the
  // asynchronous sets, take long on a loaded machine.
  BinmsgTimeLimits limits = shortLimits(std::chrono::minutes(2));
  limits.sync = std::chrono::minutes(2);
  BinmsgConnection patient(limits);
  connectTo(patient, server);
  patient.beginTransaction();
  std::size_t accepted = 0;
  std::string refusal;
  try {
    for (; accepted < 65536; ++accepted) {
      // Each set carries a different value, and the counter moves on only after a set is accepted.
      // The last accepted one has index 65518 and value 65519, which the get below must return if
      // the whole transaction was carried out and the refused set was not.
      patient.setDoubleData(kFrequency, 1.0 + static_cast<double>(accepted),
                           SetValueMode::transactional);
    }
  } catch (const ApiLengthException& e) {
    refusal = e.what();
  }
  EXPECT_EQ(accepted, 65519u);
  EXPECT_THAT(refusal, HasSubstr("The set of '/dev2345/oscs/0/freq' is refused: the transaction "
                                 "already holds 65519 requests, whose replies come only at its "
                                 "end."));
  patient.endTransaction();
  EXPECT_EQ(patient.getDoubleData(kFrequency), 65519.0);
  const std::vector<std::uint8_t> bytes(16, 7);
  // With the transaction ended its references are free again, so these uploads must go through; an
  // exception would fail the test.
  for (int i = 0; i < 2; ++i) {
    patient.setVector(kWave, bytes.data(), QV_VECTOR_ELEMENT_TYPE_UINT8, bytes.size(),
                     SetValueMode::plain);
  }

  // Asynchronous sets beyond the free references wait for the replies that
  // free theirs.
  for (int i = 1; i <= 70000; ++i) {
    patient.setDoubleData(kFrequency, i, SetValueMode::asynchronous);
  }
  EXPECT_EQ(patient.getDoubleData(kFrequency), 70000.0);
}

TEST_F(SimServerConnectionTest, TheLateErrorOfATimedOutCallIsOnlyLogged) {
  BinmsgTimeLimits limits = shortLimits(100ms);
  BinmsgConnection impatient(limits);
  connectTo(impatient, server);
  simserver::Faults slow;
  slow.replyDelay = 500ms;
  // Set only after connecting, so that the delay does not slow the connection's own start. Index 1
  // is this connection.
  server.setFaults(1, slow);
  EXPECT_THROW(impatient.setDoubleData(kReadOnly, 1, SetValueMode::plain), ApiTimeoutException);
  // Lifted before the sync, so that only the reply to the timed-out set is late.
  server.setFaults(1, simserver::Faults());
  // The sync waits longer than the delay, so the error arrives during it.
  EXPECT_NO_THROW(impatient.sync());
  // The caller has already had its timeout; throwing the refusal at the sync as well would blame a
  // call that did nothing wrong.
  EXPECT_TRUE(log.contains("late error reply 0x8013"));
}

TEST_F(SimServerConnectionTest, ListingsAndTheirRefusal) {
  const std::vector<std::string> names = client.listNodes(NodePaths(NodePath("/dev2345/oscs")), 0);
  EXPECT_THAT(names, ElementsAre("0", "1"));
  EXPECT_THAT(client.listNodesJson(NodePaths(kFrequency), 0).str(), HasSubstr("\"Hz\""));
  try {
    // Two paths joined by a comma are refused by the client itself, before anything is sent.
    client.listNodes(NodePaths(std::string("/dev2345/oscs,/dev2345/demods")), 0);
    FAIL() << "listed";
  } catch (const QVAPIException& e) {
    EXPECT_EQ(e.errorCode(), result::notSupported);
    EXPECT_STREQ(e.what(), "Multiple path expressions are not allowed in listNodes().");
  }
  // The two listings above are the only requests, so waiting for a third must run out.
  EXPECT_FALSE(server.awaitRequests(0, 3, 50ms)) << "the refused listing reached the server";
}

TEST_F(SimServerConnectionTest, UnsubscribeReturnsWhatWasSubscribed) {
  const NodePath all("/dev2345/demods/*/sample");
  client.subscribe(all);
  // One wildcard comes back as the concrete paths that it had subscribed, and a second unsubscribe
  // has nothing left to return.
  EXPECT_THAT(client.unsubscribe(all),
              ElementsAre("/dev2345/demods/0/sample", "/dev2345/demods/1/sample",
                          "/dev2345/demods/2/sample", "/dev2345/demods/3/sample"));
  EXPECT_THAT(client.unsubscribe(all), IsEmpty());
  // The clock moves on by five samples, but with no subscription left none of them may arrive.
  streamBehindAGet(5);
  client.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);
}

TEST_F(SimServerConnectionTest, TheEchoOfADataServerDropsPendingDataSilently) {
  client.subscribe(kSample);
  // The first round clears the queue through echoDevice, the second through sync. The three
  // samples streamed before each must be gone, without the warning that a drop by the time limit
  // logs.
  for (int round = 0; round < 2; ++round) {
    streamBehindAGet(3);
    if (round == 0) {
      client.echoDevice(DeviceSerial("dev2345"));
    } else {
      client.sync();
    }
    client.poll(*event, 20ms);
    EXPECT_EQ(event->valueType, 0u) << round;
  }
  EXPECT_FALSE(log.contains("Dropped pending data"));
}

// The queue points into the session's receive buffers: a new session must
// not inherit it, whether the last one was replaced or lost.
TEST_F(SimServerConnectionTest, NoMessageOutlivesItsSession) {
  client.subscribe(kSample);
  streamBehindAGet(5);
  simserver::SimServer other(options());
  // Connects without a disconnect first, so the old session is replaced while its samples still
  // wait.
  connectTo(client, other);
  client.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);

  client.subscribe(kSample);
  streamBehindAGet(5);
  // This time the session is lost: the get fails with an I/O error and leaves the client
  // disconnected, with samples from the stopped server still unpolled.
  other.stop();
  EXPECT_THROW(client.getDoubleData(kFrequency), QVIOException);
  EXPECT_FALSE(client.isConnected());
  connectTo(client, server);
  client.poll(*event, 20ms);
  EXPECT_EQ(event->valueType, 0u);
}

// Collects each visited value as path=value text, with the six decimals of std::to_string.
class DoubleValues : public NodeDataVisitor {
 public:
  void visit(const QVEvent& event) override {
    QVDoubleDataTS value{};
    // On a mismatch this returns from visit() at once, so the data is not copied as the wrong
    // type.
    ASSERT_EQ(event.valueType, QV_VALUE_TYPE_DOUBLE_DATA_TS);
    std::memcpy(&value, event.data, sizeof(value));
    seen.push_back(std::string(event.path) + "=" + std::to_string(value.value));
  }
  std::vector<std::string> seen;
};

TEST_F(SimServerConnectionTest, AMultiNodeGetOutlivesTheConnection) {
  auto events = client.getNodes(NodePaths(std::string("/dev2345/oscs/*/freq")), 0);
  // The disconnect comes before the decoding on purpose: the events must own their data or keep it
  // alive themselves.
  client.disconnect();
  DoubleValues visitor;
  for (const auto& e : events) {
    EXPECT_FALSE(e->hasMore());
    e->decode(visitor);
  }
  EXPECT_THAT(visitor.seen, ElementsAre("/dev2345/oscs/0/freq=100000.000000",
                                        "/dev2345/oscs/1/freq=100000.000000"));
}

// What an operation gave, as text: its value, or what it threw.
template <class F>
std::string outcomeOf(F&& operation) {
  // The specific handlers stand before the general ones, because the first handler that matches is
  // taken. Other exceptions give their message, which lets a row expect the exact wording.
  try {
    return operation();
  } catch (const ApiNotFoundException&) {
    return "not found";
  } catch (const ApiTypeMismatchException&) {
    return "type mismatch";
  } catch (const ApiTimeoutException&) {
    return "timeout";
  } catch (const ApiServerException& e) {
    std::ostringstream text;
    text << "server error 0x" << std::hex << std::uppercase << e.errorCode();
    return text.str();
  } catch (const std::exception& e) {
    return e.what();
  }
}

template <class T>
std::string text(const T& value) {
  // A stream shows six significant digits by default, so 5000000 appears as "5e+06" in the
  // expected texts, 100000 stays as it is, and true appears as "1".
  std::ostringstream out;
  out << value;
  return out.str();
}

template <class T>
std::string text(const std::optional<T>& value) {
  // Sets return an optional; "empty" marks one that brought no value back.
  return value ? text(*value) : "empty";
}

std::string text(const std::vector<double>& values) {
  std::string joined;
  for (double v : values) {
    joined += (joined.empty() ? "" : " ") + text(v);
  }
  return joined;
}

// One row of the table below; run gives its result as text or throws, and both are compared with
// expected through outcomeOf.
struct Operation {
  std::string name;
  std::function<std::string()> run;
  std::string expected;
};

// The rows run in order on one connection; a row may rely on the ones
// before it.
TEST_F(SimServerConnectionTest, Operations) {
  const NodePath phase0("/dev2345/demods/0/phaseshift");
  const NodePath phase1("/dev2345/demods/1/phaseshift");
  const NodePath missing("/dev2345/no/such/node");
  const NodePath writeOnly("/dev2345/features/code");
  const NodePath rotation("/dev2345/qas/0/rotations/0");
  const std::string programText = "const x = 1;";
  auto progress = std::make_shared<RecordingProgress>();
  client.setProgressCallback(progress);
  std::vector<std::uint8_t> wave(2500);
  // The bytes count up and wrap after 255, so the content varies along the vector.
  std::iota(wave.begin(), wave.end(), 0);
  auto upload = [&](const std::vector<std::uint8_t>& bytes) {
    // Cleared before each upload, not after, so the fractions of an upload that throws can still
    // be read by the next row.
    progress->fractions.clear();
    client.setVector(kWave, bytes.data(), QV_VECTOR_ELEMENT_TYPE_UINT8, bytes.size(),
                     SetValueMode::plain);
    return text(progress->fractions);
  };
  // Asks the model instead of the client, so looking at the value sends no request that could
  // disturb a held transaction.
  auto frequencyOnServer = [&] { return text(std::get<double>(valueOf(kFrequency))); };
  const auto cancel = std::make_shared<CancelAfter>(1);

  const Operation operations[] = {
      {"a double read as integer is truncated",
       [&] {
         client.setDoubleData(phase0, 2.9, SetValueMode::plain);
         return text(client.getIntegerData(phase0));
       },
       "2"},
      {"toward zero",
       [&] {
         // Rounding down would give -3; truncation gives -2.
         client.setDoubleData(phase1, -2.9, SetValueMode::plain);
         return text(client.getIntegerData(phase1));
       },
       "-2"},
      {"an integer read as double",
       [&] { return text(client.getDoubleData(NodePath("/dev2345/demods/0/order"))); }, "4"},
      {"a wildcard get gives the first node",
       [&] {
         // Only demodulator 0 gets 2000 while demodulator 1 stays at 1000, so the result tells
         // which node answered. The following row reads demodulator 1, to show that no reply left
         // over from the wildcard is taken for its own.
         client.setDoubleData(NodePath("/dev2345/demods/0/rate"), 2000, SetValueMode::plain);
         return text(client.getDoubleData(NodePath("/dev2345/demods/*/rate")));
       },
       "2000"},
      {"the get after it has its own reply",
       [&] { return text(client.getDoubleData(NodePath("/dev2345/demods/1/rate"))); }, "1000"},
      {"complex get", [&] { return text(client.getComplexData(rotation)); }, "(1,0)"},
      {"complex get of a double node", [&] { return text(client.getComplexData(kFrequency)); },
       "Illegal data type during processing of complex get command data. Complex data is only "
       "supported for complex node types."},
      {"byte get of a text",
       [&] {
         const auto bytes = client.getBinaryData(NodePath("/dev2345/features/devtype"));
         return std::string(bytes.begin(), bytes.end());
       },
       "PLXLI"},
      {"double get of a text", [&] { return text(client.getDoubleData(kReadOnly)); },
       "Illegal data type during processing of get command data."},
      {"sample get",
       [&] {
         QVDemodSample sample{};
         client.getSample(kSample, &sample, sizeof(sample), QV_VALUE_TYPE_DEMOD_SAMPLE);
         return text(sample.frequency);
       },
       "100000"},
      {"sample get of another type",
       [&] {
         QVDemodSample sample{};
         // The node exists but holds no sample of the requested type, and that is reported as not
         // found.
         client.getSample(kFrequency, &sample, sizeof(sample), QV_VALUE_TYPE_DEMOD_SAMPLE);
         return std::string("read");
       },
       "not found"},
      {"get of a missing node", [&] { return text(client.getDoubleData(missing)); }, "not found"},
      {"get of a write-only node", [&] { return text(client.getDoubleData(writeOnly)); },
       "server error 0x8020"},
      {"set mode 0 returns the value taken",
       [&] { return text(client.setDoubleData(kFrequency, 6e6, SetValueMode::plain)); }, "5e+06"},
      {"set mode 1",
       [&] { return text(client.setDoubleData(kFrequency, -1, SetValueMode::synchronous)); }, "0"},
      {"an integer set of a double node has no integer to return",
       [&] { return text(client.setIntegerData(kFrequency, 7, SetValueMode::synchronous)); },
       "empty"},
      {"complex set",
       [&] {
         return text(client.setComplexData(rotation, {0, 1}, SetValueMode::plain));
       },
       "(0,1)"},
      {"set mode 2 returns nothing; the value is taken",
       [&] {
         // The result is empty because nothing waits for the reply; the get that follows shows the
         // value was taken. It leaves 1234 for the next row to find.
         const auto result = client.setDoubleData(kFrequency, 1234, SetValueMode::asynchronous);
         return text(result) + ", " + text(client.getDoubleData(kFrequency));
       },
       "empty, 1234"},
      {"set mode 3 is held until the transaction ends",
       [&] {
         // A connection of its own, so that no request of it reaches the
         // server before the end of the transaction.
         BinmsgConnection transacting(shortLimits());
         connectTo(transacting, server);
         transacting.beginTransaction();
         const auto result =
             transacting.setDoubleData(kFrequency, 4321, SetValueMode::transactional);
         // Connection 1 must not have sent a request within 50 ms; a false result is the expected
         // one and gives "held".
         const bool sent = server.awaitRequests(1, 1, 50ms);
         // The server's value is read before endTransaction and again after it, which gives 1234
         // and then 4321.
         std::string seen = text(result) + (sent ? ", sent " : ", held ") + frequencyOnServer();
         transacting.endTransaction();
         return seen + ", then " + frequencyOnServer();
       },
       "empty, held 1234, then 4321"},
      {"byte set",
       [&] {
         client.setStringData(kProgram, programText, SetValueMode::plain);
         return std::get<std::string>(valueOf(kProgram));
       },
       programText},
      {"byte set of a missing node",
       [&] {
         client.setStringData(missing, programText, SetValueMode::plain);
         return std::string("set");
       },
       "not found"},
      {"byte set of a double node",
       [&] {
         client.setBinaryData(kFrequency, {1, 2}, SetValueMode::plain);
         return std::string("set");
       },
       "type mismatch"},
      {"multi-node get with a node error",
       [&] {
         // One readable and one write-only node together: the failing node makes the whole get
         // throw.
         client.getNodes(NodePaths(kFrequency.str() + "," + writeOnly.str()), 0);
         return std::string("got");
       },
       "Getting one or more nodes from the data server failed. Refer to the log file for "
       "details."},
      {"a multi-node get that times out sends its cancel",
       [&] {
         BinmsgConnection impatient(shortLimits(100ms));
         connectTo(impatient, server);
         simserver::Faults slow;
         slow.replyDelay = 300ms;
         // The transacting connection of an earlier row was number 1, so this one is number 2; a
         // new row that connects before it would shift the index. The delay of 300 ms outlasts the
         // reply limit of 100 ms.
         server.setFaults(2, slow);
         // The inner outcomeOf turns the timeout into text, so that the row can go on and look for
         // the cancel.
         const std::string got =
             outcomeOf([&] { return text(impatient.getNodes(NodePaths(kFrequency), 0).size()); });
         // The first request is the get itself and the second is the cancel.
         return got + (server.awaitRequests(2, 2, 5s) ? ", cancelled" : ", no cancel");
       },
       "timeout, cancelled"},
      {"vector blocks with progress", [&] { return upload(wave); }, "0 0.4096 0.8192 1"},
      {"the vector taken",
       [&] { return text(std::get<simserver::VectorValue>(valueOf(kWave)).bytes == wave); }, "1"},
      {"a cancelled upload",
       [&] {
         // The callback stays installed for the rows after this one. The upload stops after its
         // first block of 1024 elements, so the expected progress ends at 1024 / 2500 = 0.4096.
         client.setCancelCallback(cancel);
         return upload(std::vector<std::uint8_t>(2500, 1));
       },
       "Vector upload to '/dev2345/awgs/0/waveform/waves/0' was cancelled after 1024 of 2500 "
       "elements."},
      {"its progress, and the vector kept",
       [&] {
         // The cancelled upload carried only ones; the comparison with the earlier bytes shows
         // that none of them replaced the stored vector.
         return text(progress->fractions) + ", " +
                text(std::get<simserver::VectorValue>(valueOf(kWave)).bytes == wave);
       },
       "0 0.4096, 1"},
  };
  for (const Operation& operation : operations) {
    EXPECT_EQ(outcomeOf(operation.run), operation.expected) << operation.name;
  }
  // The exception of the multi-node get does not name the node at fault; the log does, with the
  // error code in decimal.
  EXPECT_TRUE(log.contains("Getting node '/dev2345/features/code' failed with error " +
                           std::to_string(result::writeOnly) + "."));
}

// Other tests shorten these limits, so a changed default would show up only here.
TEST(BinmsgTimeLimitsTest, DefaultsAreTheProductionValues) {
  const BinmsgTimeLimits limits;
  EXPECT_EQ(limits.reply, 15s);
  EXPECT_EQ(limits.device, 20s);
  EXPECT_EQ(limits.sync, 60s);
  EXPECT_EQ(limits.vectorAcknowledgement, 15s);
  EXPECT_EQ(limits.echo, 15s);
  EXPECT_EQ(limits.echoSettle, 40ms);
  EXPECT_EQ(limits.pendingData, 10s);
  EXPECT_EQ(limits.incomingCheck, 500ms);
  EXPECT_EQ(limits.scopeContinuation, 10s);
}

}  // namespace
}  // namespace qvn::binmsg
