#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binmsg/binmsg_connection.hpp"
#include "paths/node_paths.hpp"
#include "sim_fixture.hpp"
#include "simserver/sim_server.hpp"
#include "support/log_capture.hpp"

// Scope shots of the simulated server, received and assembled by the real
// client connection. The devices' clock moves only when a test advances it.

namespace qvn::test {
namespace {

using namespace std::chrono_literals;

constexpr double kClockbase = 60e6;
constexpr double kPi = 3.14159265358979323846;
const std::string kScope = "/dev2345/scopes/0/";
const NodePath kWave(kScope + "wave");

struct ScopeSettings {
  std::uint32_t length;
  int time;  // a sample lasts 2^time ticks
  int channel;
};

class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client.connect("127.0.0.1", server.port(), QV_API_LEVEL_6);
    setDouble("/dev2345/oscs/0/freq", 1e6);
    setDouble("/dev2345/oscs/1/freq", 250e3);
  }

  static simserver::SimServerOptions options(std::shared_ptr<simserver::ManualClock> clock) {
    simserver::SimServerOptions o;
    o.clock = std::move(clock);
    return o;
  }

  void setInteger(const std::string& path, std::int64_t value) {
    client.setIntegerData(NodePath(path), value, SetValueMode::synchronous);
  }
  void setDouble(const std::string& path, double value) {
    client.setDoubleData(NodePath(path), value, SetValueMode::synchronous);
  }
  void configure(const ScopeSettings& s) {
    setInteger(kScope + "length", s.length);
    setInteger(kScope + "time", s.time);
    setInteger(kScope + "channel", s.channel);
  }

  // The next wave the client hands out; fails the test when there is none.
  QVScopeWave nextWave() {
    client.poll(*event, 5s);
    EXPECT_EQ(event->valueType, QV_VALUE_TYPE_SCOPE_WAVE_EX);
    QVScopeWave wave;
    std::memcpy(&wave, event->data, sizeof(wave));
    return wave;
  }

  // Whatever the server sends after the clock moved has arrived once the
  // second sync is answered.
  void expectNothingStreamed() {
    client.sync();
    client.sync();
    client.poll(*event, 0ms);
    EXPECT_EQ(event->valueType, QV_VALUE_TYPE_NONE);
  }

  LogCapture log;
  std::shared_ptr<simserver::ManualClock> clock = std::make_shared<simserver::ManualClock>();
  simserver::SimServer server{options(clock)};
  binmsg::BinmsgConnection client{shortLimits()};
  std::unique_ptr<QVEvent> event{new QVEvent()};
};

// Index of the first sample that is not the sine of its input's frequency
// at the sample's time, at half full scale; -1 when all are.
long firstWrongSample(const std::int16_t* samples, const QVScopeWave& wave,
                      const std::vector<double>& frequencies) {
  const std::uint64_t tick = std::llround(wave.dt * kClockbase);
  const std::size_t channels = frequencies.size();
  for (std::size_t i = 0; i < wave.samplecount * channels; ++i) {
    const double seconds =
        static_cast<double>(wave.triggertimestamp + (i / channels) * tick) / kClockbase;
    const double expected = 0.5 * std::sin(2 * kPi * frequencies[i % channels] * seconds);
    if (std::abs(samples[i] / 32768.0 - expected) > 1e-4) {
      return static_cast<long>(i);
    }
  }
  return -1;
}

// What the client found fault with.
std::vector<std::string> complaints(const LogCapture& log) {
  std::vector<std::string> found;
  for (const std::string& line : log.lines()) {
    if (line.find("[warning]") != std::string::npos || line.find("[error]") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

struct ShotCase {
  ScopeSettings settings;
  std::vector<double> frequencies;  // of the recorded inputs, in channel order
  std::uint8_t enabled[2];
};

// Shots of several frames and messages, and lengths that do not fill whole
// frames, so that the device returns samples past the length.
TEST_F(ScopeTest, AShotArrivesAsOneCompleteWave) {
  const ShotCase cases[] = {
      {{20000, 0, 1}, {1e6}, {1, 0}},
      {{9001, 2, 3}, {1e6, 250e3}, {1, 1}},
      {{100, 4, 2}, {250e3}, {0, 1}},
  };
  setInteger(kScope + "enable", 1);
  for (const ShotCase& c : cases) {
    const ScopeSettings& s = c.settings;
    SCOPED_TRACE(testing::Message() << "length " << s.length << ", channel " << s.channel);
    client.unsubscribe(kWave);
    configure(s);
    const std::uint64_t start = clock->now();
    client.subscribe(kWave);
    const std::uint64_t tick = std::uint64_t{1} << s.time;
    clock->advance(2 * s.length * tick);

    const QVScopeWave wave = nextWave();
    EXPECT_STREQ(event->path, "/DEV2345/SCOPES/0/WAVE");
    EXPECT_EQ(event->count, 1u);
    // The first sample after the subscription; the wave's time stamp lies
    // one sample after its last.
    EXPECT_EQ(wave.triggertimestamp, (start / tick + 1) * tick);
    EXPECT_EQ(wave.timestamp, wave.triggertimestamp + s.length * tick);
    EXPECT_DOUBLE_EQ(wave.dt, tick / kClockbase);
    EXPECT_EQ(wave.samplecount, s.length);
    EXPECT_EQ(wave.totalsamples, s.length);
    EXPECT_EQ(wave.datatransfermode, 0);
    EXPECT_EQ(wave.blockmarker, 1);
    EXPECT_EQ(wave.flags, 0) << "zero padding";
    EXPECT_EQ(wave.sampleformat, 4);
    EXPECT_THAT(wave.channelenable, testing::ElementsAre(c.enabled[0], c.enabled[1], 0, 0));
    for (int channel = 0; channel < 2; ++channel) {
      EXPECT_FLOAT_EQ(wave.channelscaling[channel], c.enabled[channel] / 32768.0F);
    }
    EXPECT_EQ(firstWrongSample(reinterpret_cast<const std::int16_t*>(
                                   event->data + offsetof(QVScopeWave, samples)),
                               wave, c.frequencies),
              -1);
  }
  EXPECT_THAT(complaints(log), testing::IsEmpty());
}

struct PacingCase {
  int time;
  double holdOff;
  std::uint64_t period;  // ticks between triggers
};

// 4096 samples fill whole frames, so a shot returns exactly its length.
TEST_F(ScopeTest, ShotsFollowEachOtherAfterTheShotOrTheHoldOff) {
  const PacingCase cases[] = {
      {0, 0.001, 60000},
      {6, 0.001, 4096 * 64},
      {0, 0, 4096},
  };
  setInteger(kScope + "enable", 1);
  for (const PacingCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "time " << c.time << ", hold-off " << c.holdOff);
    client.unsubscribe(kWave);
    configure({4096, c.time, 1});
    setDouble(kScope + "trigholdoff", c.holdOff);
    const std::uint64_t tick = std::uint64_t{1} << c.time;
    const std::uint64_t start = clock->now();
    client.subscribe(kWave);
    // To the last sample of the second shot, so that no third one is left
    // for the next case.
    const std::uint64_t firstTrigger = (start / tick + 1) * tick;
    clock->advance(firstTrigger + c.period + 4095 * tick - start);
    const QVScopeWave first = nextWave();
    const QVScopeWave second = nextWave();
    EXPECT_EQ(second.triggertimestamp - first.triggertimestamp, c.period);
    EXPECT_EQ(second.sequencenumber, first.sequencenumber + 1);
  }
}

TEST_F(ScopeTest, NothingWhileDisabledOrUnsubscribed) {
  configure({1000, 0, 1});
  client.subscribe(kWave);
  clock->advance(10'000'000);
  expectNothingStreamed();

  for (std::uint32_t round = 1; round <= 2; ++round) {
    setInteger(kScope + "enable", 1);
    const std::uint64_t enabled = clock->now();
    clock->advance(2000);
    const QVScopeWave wave = nextWave();
    EXPECT_EQ(wave.triggertimestamp, enabled + 1) << "the first sample after the enable";
    EXPECT_EQ(wave.sequencenumber, round);

    setInteger(kScope + "enable", 0);
    clock->advance(10'000'000);
    expectNothingStreamed();
  }

  setInteger(kScope + "enable", 1);
  client.unsubscribe(kWave);
  clock->advance(10'000'000);
  expectNothingStreamed();
}

// No shot is kept, so a get finds the wave without frames and the
// connection goes on.
TEST_F(ScopeTest, AGetOfTheScopeBranchLeavesTheConnectionUsable) {
  EXPECT_EQ(client.getNodes(NodePaths(std::string(kScope + "*")), 0).size(), 8u);
  EXPECT_EQ(client.getIntegerData(NodePath(kScope + "length")), 4096);
}

}  // namespace
}  // namespace qvn::test
