/*
 * Checks what a subscribed demodulator streams as the manual device clock moves. The fixture
 * subscribes during set-up, and each test then advances the clock and compares the received time
 * stamps with evenly spaced ones. A test that expects silence counts the messages ahead of a sync
 * reply instead of waiting. Replies and samples share one connection, so the order in which a test
 * reads them matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim_fixture.hpp"

namespace qvn::test {
namespace {

const std::string kDemod = "/dev2345/demods/0/";

// Starts at clock 0 and the default rate of 1000 per second: 60000 ticks
// between samples.
class StreamingTest : public SimServerTest {
 protected:
  void SetUp() override {
    SimServerTest::SetUp();
    ASSERT_EQ(client.request(kSubscribe, pathPayload(kDemod + "sample")).type, 12);
  }

  // The time stamps of the next count streamed samples.
  std::vector<std::uint64_t> stamps(std::size_t count) {
    std::vector<std::uint64_t> stamps;
    while (stamps.size() < count) {
      // Streamed data carries reference 0. One message may hold several samples, so the result can
      // exceed count, and the tests' comparison then fails.
      const DataMessage data = parseData(client.reply(0));
      EXPECT_EQ(data.dataType, QV_VALUE_TYPE_DEMOD_SAMPLE);
      EXPECT_EQ(data.values.size(), data.count * sizeof(QVDemodSample));
      for (std::size_t i = 0; i < data.count; ++i) {
        stamps.push_back(valueAt<std::uint64_t>(data.values, i * sizeof(QVDemodSample)));
      }
    }
    return stamps;
  }

  // Whatever the server streams before the reply to a second sync, which
  // leaves after every pass that the first one could have started.
  std::size_t messagesUntilSynced() {
    std::size_t messages = 0;
    for (int round = 0; round < 2; ++round) {
      const std::uint16_t reference = client.send(kSync);
      for (Message m = *client.next(); m.type != kSynced || m.reference != reference;
           m = *client.next()) {
        ++messages;
      }
    }
    return messages;
  }

  // Both replies to the set share its reference and must be consumed here. Samples still unread at
  // this point are skipped by reply() and lost to a later stamps().
  void set(const std::string& node, std::int64_t value) {
    const std::uint16_t reference = client.send(kSetInteger, integerPayload(kDemod + node, value));
    client.reply(reference);
    client.reply(reference);
  }
};

std::vector<std::uint64_t> evenlySpaced(std::uint64_t first, std::uint64_t step,
                                        std::size_t count) {
  std::vector<std::uint64_t> stamps;
  for (std::size_t i = 0; i < count; ++i) {
    stamps.push_back(first + i * step);
  }
  return stamps;
}

TEST_F(StreamingTest, SamplesFollowTheDeviceClockAtTheSetRate) {
  EXPECT_EQ(messagesUntilSynced(), 0u);
  clock->advance(5 * 60000);
  EXPECT_EQ(stamps(5), evenlySpaced(60000, 60000, 5));

  const std::uint16_t rate = client.send(kSyncSetDouble, doublePayload(kDemod + "rate", 2000));
  client.reply(rate);
  client.reply(rate);
  // The clock goes from 300000 to 450000. The first sample after the change is expected at 360000,
  // then one every 30000 ticks: 390000, 420000, 450000.
  clock->advance(60000 + 90000);
  EXPECT_EQ(stamps(4), evenlySpaced(360000, 30000, 4));
}

TEST_F(StreamingTest, ABacklogLeavesCompleteInOrder) {
  constexpr std::size_t kSamples = 100000;
  clock->advance(kSamples * 60000);
  EXPECT_EQ(stamps(kSamples), evenlySpaced(60000, 60000, kSamples));
  EXPECT_EQ(messagesUntilSynced(), 0u);
}

TEST_F(StreamingTest, DisabledOrUnsubscribedDemodulatorSendsNothing) {
  set("enable", 0);
  clock->advance(10 * 60000);
  EXPECT_EQ(messagesUntilSynced(), 0u);

  set("enable", 1);
  // The ten periods spent disabled are not made up for: the only stamp is 660000.
  clock->advance(60000);
  EXPECT_EQ(stamps(1), std::vector<std::uint64_t>{11 * 60000});

  EXPECT_EQ(client.request(kUnsubscribe, pathPayload(kDemod + "sample")).type, 14);
  clock->advance(10 * 60000);
  EXPECT_EQ(messagesUntilSynced(), 0u);
}

}  // namespace
}  // namespace qvn::test
