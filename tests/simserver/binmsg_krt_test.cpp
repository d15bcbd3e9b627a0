#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "binmsg/binmsg_connection.hpp"
#include "binmsg/connection_doubles.hpp"
#include "foundation/exception.hpp"
#include "foundation/result_code.hpp"
#include "simserver/sim_server.hpp"
#include "support/exact_type.hpp"

// The connection against a simulated server of the KRT family: the older
// hello, no transactions or tagged requests, and an echo through the
// devices' status nodes in place of the sync message, which such a server
// refuses.

namespace qvn::binmsg {
namespace {

using namespace std::chrono_literals;

const NodePath kOscFrequency("/dev2345/oscs/0/freq");
const NodePath kOrder("/dev2345/demods/0/order");
const NodePath kPrograms("/dev*/awgs/0/sequencer/program");

class KrtSimServerTest : public ::testing::Test {
 protected:
  static simserver::SimServerOptions krtOptions() {
    simserver::SimServerOptions options;
    options.family = simserver::ServerFamily::krt;
    options.devices = {"dev2345", "dev3456"};
    // Still, so that no demodulator streams on its own.
    options.clock = std::make_shared<simserver::ManualClock>();
    return options;
  }

  void SetUp() override { client.connect("127.0.0.1", server.port(), QV_API_LEVEL_1); }

  simserver::NodeValue valueOf(const std::string& path) {
    return server.model().read(server.model().find(path).at(0)).value;
  }

  // The one value of the next polled event, which must come within a
  // second.
  template <class T>
  T polledValue(std::uint32_t valueType, const char* path) {
    client.poll(*event, 1000ms);
    EXPECT_EQ(event->valueType, valueType);
    EXPECT_EQ(event->count, 1u);
    EXPECT_STREQ(event->path, path);
    T value{};
    std::memcpy(&value, event->data, sizeof(value));
    return value;
  }

  bool nothingPolled() {
    client.poll(*event, 50ms);
    return event->valueType == 0;
  }

  simserver::SimServer server{krtOptions()};
  BinmsgConnection client{test::shortLimits()};
  std::unique_ptr<QVEvent> event{new QVEvent()};
};

TEST_F(KrtSimServerTest, LevelsZeroAndOneConnectAndHigherOnesAreRefusedAsPlainClientErrors) {
  const std::pair<QVAPIVersion_enum, bool> rows[] = {
      {QV_API_LEVEL_0, true},  {QV_API_LEVEL_1, true},  {QV_API_LEVEL_4, false},
      {QV_API_LEVEL_5, false}, {QV_API_LEVEL_6, false},
  };
  for (const auto& [level, connects] : rows) {
    SCOPED_TRACE(level);
    BinmsgConnection connection(test::shortLimits());
    try {
      connection.connect("127.0.0.1", server.port(), level);
      EXPECT_TRUE(connects) << "connected";
    } catch (const ClientException& e) {
      EXPECT_FALSE(connects) << e.what();
      EXPECT_TRUE(test::isExactly<ClientException>(e)) << typeid(e).name();
      EXPECT_EQ(e.errorCode(), ApiLevelException().errorCode());
      EXPECT_STREQ(e.what(), ApiLevelException().what());
    }
    ASSERT_EQ(connection.isConnected(), connects);
    if (!connects) {
      continue;
    }
    EXPECT_TRUE(connection.isKrtServer());
    EXPECT_EQ(connection.getApiLevel(), level);
    EXPECT_FALSE(connection.hasTransactionSupport());
    EXPECT_FALSE(connection.hasHighLevelGetSupport());
    // Acknowledged values: the set returns the clamped value the node took.
    EXPECT_EQ(connection.setDoubleData(kOscFrequency, 6e6, SetValueMode::synchronous),
              std::optional<double>(5e6));
  }
}

TEST_F(KrtSimServerTest, NumbersAndTextsTravelInTheOlderForms) {
  EXPECT_EQ(client.getDoubleData(kOscFrequency), 100000);
  EXPECT_EQ(client.getIntegerData(kOrder), 4);
  EXPECT_EQ(client.setDoubleData(kOscFrequency, 6e6, SetValueMode::plain), 5e6);
  // Without transactions a transactional set is a plain one, sent and
  // answered at once.
  EXPECT_EQ(client.setDoubleData(kOscFrequency, 1234.5, SetValueMode::transactional), 1234.5);
  EXPECT_EQ(client.getDoubleData(kOscFrequency), 1234.5);

  // The acknowledgement of a text set counts the nodes, and each answers.
  client.setStringData(kPrograms, "x = 1;", SetValueMode::plain);
  for (const char* device : {"dev2345", "dev3456"}) {
    EXPECT_EQ(std::get<std::string>(valueOf("/" + std::string(device) +
                                            "/awgs/0/sequencer/program")),
              "x = 1;");
  }
  EXPECT_THROW(client.setStringData(NodePath("/dev2345/no/such"), "x", SetValueMode::plain),
               ApiNotFoundException);
  EXPECT_EQ(test::serverCodeOf([&] {
              client.setBinaryData(kOscFrequency, {1, 2}, SetValueMode::plain);
            }),
            result::notSupported);
}

TEST_F(KrtSimServerTest, AsynchronousRequestsTakeTheOlderFormsAndAnswerThroughPoll) {
  EXPECT_FALSE(client.asyncSubscribe(kOscFrequency, true, 7));
  client.setDoubleData(kOscFrequency, 2500, SetValueMode::asynchronous);
  EXPECT_EQ(polledValue<double>(QV_VALUE_TYPE_DOUBLE_DATA, "/DEV2345/OSCS/0/FREQ"), 2500);

  EXPECT_FALSE(client.asyncGetValueAsPollData(kOrder, 8));
  EXPECT_EQ(polledValue<std::int64_t>(QV_VALUE_TYPE_INTEGER_DATA, "/DEV2345/DEMODS/0/ORDER"), 4);

  EXPECT_FALSE(client.asyncSubscribe(kOscFrequency, false, 9));
  client.setDoubleData(kOscFrequency, 2600, SetValueMode::plain);
  EXPECT_TRUE(nothingPolled());
}

// The wait for the echo polls away whatever arrived before it, and the
// echo's own subscriptions end with it.
TEST_F(KrtSimServerTest, SyncAndEchoDeviceCompleteThroughTheEchoAndLeaveNoPendingData) {
  client.subscribe(kOscFrequency);
  client.setDoubleData(kOscFrequency, 1, SetValueMode::asynchronous);
  EXPECT_EQ(polledValue<double>(QV_VALUE_TYPE_DOUBLE_DATA, "/DEV2345/OSCS/0/FREQ"), 1);

  const std::pair<const char*, std::function<void()>> echoes[] = {
      {"echoDevice", [&] { client.echoDevice(DeviceSerial("dev3456")); }},
      {"sync", [&] { client.sync(); }},
  };
  double frequency = 1;
  for (const auto& [name, echo] : echoes) {
    SCOPED_TRACE(name);
    client.setDoubleData(kOscFrequency, ++frequency, SetValueMode::asynchronous);
    echo();
    EXPECT_TRUE(nothingPolled());
  }
  // Both devices took the same echo value from the sync.
  EXPECT_EQ(valueOf("/dev2345/status/echoread"), valueOf("/dev3456/status/echoread"));

  client.setIntegerData(NodePath("/dev*/status/echowrite"), 7, SetValueMode::plain);
  EXPECT_TRUE(nothingPolled()) << "an echo node is still subscribed";
}

}  // namespace
}  // namespace qvn::binmsg
