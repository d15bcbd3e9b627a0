/*
 * Checks how demodulator frequencies are worked out for each step of a sweep grid, and how
 * bandwidth limits and settling time follow from demodulator data. The frequency tests write node
 * values to a simulated server and then pass grid assignments that override them step by step. The
 * limit and path tests need no device, and the settling test works through observable sweeper
 * parameters.
 */
#include "modules/sweeper/demodulator_frequencies.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "dsp/demodulator_filter.hpp"
#include "session/session_fixture.hpp"

namespace qvn {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Stands for "no limit" where a demodulator has no neighbour at another frequency.
constexpr double kLargest = std::numeric_limits<double>::max();

using Frequencies = std::vector<DemodulatorFrequency>;

// A WMBLI (dev12000) and a DZNLI (dev22000) on the simulated server.
struct TwoLockIns {
  TwoLockIns() : on(options()) {}
  // Static because the constructor calls it to build the session member, before the fixture is
  // complete.
  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev12000", "dev22000"};
    return options;
  }
  void setInt(const std::string& path, std::int64_t value) {
    on.session->setInt(NodePath(path), value);
  }
  void setDouble(const std::string& path, double value) {
    on.session->setDouble(NodePath(path), value);
  }
  Frequencies frequencies(const char* serial, std::uint64_t demod,
                          const GridNodeAssignments& assignments) {
    const DeviceSerial device(serial);
    return demodulatorFrequencies({device, DemodulatorIndex(demod)}, assignments,
                                  getDeviceType(*on.session, device.toLowercaseString()),
                                  *on.session);
  }

  test::SessionOnSimServer on;
};

TEST(DemodulatorFrequencies, CarryTheDeviceFrequenciesThroughTheGrid) {
  TwoLockIns f;
  f.setInt("/dev12000/demods/1/harmonic", 2);
  f.setInt("/dev12000/demods/1/oscselect", 1);
  f.setInt("/dev12000/demods/1/adcselect", 1);
  f.setDouble("/dev12000/oscs/1/freq", 1e6);
  f.setDouble("/dev12000/synthesizers/1/centerfreq", 2e9);
  // An assignment stays in force for the later steps. The second step moves oscillator 1 to 1.5e6,
  // the third keeps that and moves centre 1 to 3e9, and the fourth changes the oscillator again,
  // matched despite its upper-case path. Oscillator 0 and synthesizer 0 are not selected by this
  // demodulator and have no effect.
  const GridNodeAssignments grid{
      {},
      {{"oscs/1/freq", 1.5e6}},
      {{"synthesizers/1/centerfreq", 3e9}, {"oscs/0/freq", 7.0}},
      {{"synthesizers/0/centerfreq", 4e9}, {"OSCS/1/FREQ", 2e6}},
  };
  // Each pair holds the oscillator frequency and harmonic * oscillator + centre; the first step
  // uses the device's own values, 2 * 1e6 + 2e9.
  EXPECT_THAT(f.frequencies("dev12000", 1, grid),
              ElementsAre(Pair(1e6, 2e6 + 2e9), Pair(1.5e6, 3e6 + 2e9), Pair(1.5e6, 3e6 + 3e9),
                          Pair(2e6, 4e6 + 3e9)));

  // Input 2 of a WMBLI and every DZNLI input start without a centre.
  f.on.connection->intAnswers["/dev12000/demods/1/adcselect"] = [] { return std::int64_t{2}; };
  EXPECT_THAT(f.frequencies("dev12000", 1, {{}}), ElementsAre(Pair(1e6, 2e6)));
  f.setDouble("/dev22000/oscs/0/freq", 5e5);
  f.setDouble("/dev22000/synthesizers/0/centerfreq", 6e9);
  // The 6e9 stored on the device is left out of the first step; a centre counts here once the grid
  // assigns one, as the second step does with 1e9.
  EXPECT_THAT(f.frequencies("dev22000", 0, {{}, {{"synthesizers/0/centerfreq", 1e9}}}),
              ElementsAre(Pair(5e5, 5e5), Pair(5e5, 5e5 + 1e9)));
}

TEST(DemodulatorFrequencies, NeighbourLimitsKeepClearOfTheNextFrequency) {
  const auto limits = [](std::vector<double> demodulation) {
    Frequencies frequencies;
    for (const double f : demodulation) {
      // The limits depend on the second frequency of the pair, so the first is left at zero.
      frequencies.emplace_back(0.0, f);
    }
    return neighbourBandwidthLimits(frequencies);
  };
  EXPECT_THAT(limits({0, 1, 3}), ElementsAre(0.5, 0.5, 1.5));
  // The same frequencies in another order give the same limits, returned in the order of the input
  // and not sorted.
  EXPECT_THAT(limits({3, 0, 1}), ElementsAre(1.5, 0.5, 0.5));
  // Equal (and almost equal) frequencies share their group's limit.
  const double five = 5 * (1 + std::numeric_limits<double>::epsilon());
  EXPECT_THAT(limits({5, 1, five, 2}), ElementsAre(2.5, 0.5, 2.5, 0.5));
  // Two equal frequencies form one group with no neighbour, the same as a single demodulator.
  EXPECT_THAT(limits({4, 4}), ElementsAre(kLargest, kLargest));
  EXPECT_THAT(limits({42}), ElementsAre(kLargest));
  EXPECT_TRUE(limits({}).empty());
  // A NaN has no place in an ordering by frequency, so it is refused with an exception.
  EXPECT_THROW(limits({1, std::nan(""), 2}), QVAPIException);
}

TEST(DemodulatorFrequencies, SamplePathsNameOneDigitDemodulators) {
  // The pattern covers the whole path and ignores case: text before the device or after "sample"
  // gives no index, and neither does a two-digit demodulator.
  const std::pair<std::string, std::optional<std::uint64_t>> rows[] = {
      {"/dev12000/demods/3/sample", 3},
      {"/DEV12000/DEMODS/3/SAMPLE", 3},
      {"/dev12000/demods/12/sample", std::nullopt},
      {"/dev12000/demods/3/sample/x", std::nullopt},
      {"x/dev12000/demods/3/sample", std::nullopt},
      {"/dev12000/demods/3/timeconstant", std::nullopt},
  };
  for (const auto& [path, index] : rows) {
    EXPECT_EQ(parseDemodulatorSamplePath(path), index) << path;
  }
}

TEST(DemodulatorFrequencies, SettlingFollowsTheSlowestDemodulator) {
  WmbSweeperParameters p;
  std::vector<double> published;
  // Subscribed before the mastermind exists, so that the value it publishes on construction is
  // recorded too: 0 with no demodulators and no minimum.
  const auto s = p.settlingTime.subscribe([&](const double& t) { published.push_back(t); });
  SettlingTimeMastermind settling(p);
  EXPECT_THAT(published, ElementsAre(0.0));

  const DemodulatorKey a{DeviceSerial("dev12000"), DemodulatorIndex(0)};
  const DemodulatorKey b{DeviceSerial("dev12000"), DemodulatorIndex(1)};
  p.demodulatorProperties.set({{a, {0.01, 1, 1}}, {b, {0.002, 1, 8}}});
  // The first property scales the settling factor and the last selects the filter; the argument
  // 0.01 is the same for both and is not the first demodulator's 0.01. The result is the larger
  // product, since the sweep has to wait for both.
  const double slowest = std::max(DemodulatorFilter{1}.settlingTimeFactor(0.01) * 0.01,
                                  DemodulatorFilter{8}.settlingTimeFactor(0.01) * 0.002);
  EXPECT_DOUBLE_EQ(p.settlingTime.get(), slowest);

  settling.setMinimumTime(0.1);
  EXPECT_EQ(p.settlingTime.get(), 0.1);
  // A smaller inaccuracy means a longer wait, which now exceeds the minimum of 0.1 that decided
  // before.
  settling.setInaccuracy(1e-9);
  EXPECT_GT(p.settlingTime.get(), 0.1);
  // Without demodulators the time falls back to the minimum of 0.1, not to 0.
  p.demodulatorProperties.set({});
  EXPECT_EQ(p.settlingTime.get(), 0.1);
}

}  // namespace
}  // namespace qvn
