/*
 * Exercises waves that keep one vector per signal in maps keyed by name, with a separate map for
 * integer signals. A sweeper wave gets its type and row count first, either from its constructor
 * or from makeSweeperWave, which picks the type from the alternative held in the statistics
 * variant. setRow then writes one index across the columns, so rows not yet written keep NaN or 0.
 * Asking for an unknown signal logs a message and yields a filler vector, whereas an unknown type,
 * a bad row or an empty variant throws. Spectrum and advisor waves are checked for the same
 * layout, and resizing for spectrum waves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/result_waves.hpp"
#include "nodedata/sample_records.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::kNaN;
using test::kTwoPi;


// Names come out in the map's iteration order. The callers compare them with alphabetically sorted
// lists, so the checks rely on an ordered map.
std::vector<std::string> keys(const DoubleSignalMap& map) {
  std::vector<std::string> names;
  for (const auto& entry : map) {
    names.push_back(entry.first);
  }
  return names;
}

// An empty vector also yields true, so the callers check the size separately. A plain vector
// comparison would not work here, because NaN is unequal to itself.
bool allNaN(const std::vector<double>& values) {
  for (double v : values) {
    if (!std::isnan(v)) {
      return false;
    }
  }
  return true;
}

TEST(SweeperWaveTest, SignalsPerResultType) {
  // The integers list is complete and must be in key order, since it is compared as a whole.
  // someDoubles is only a sample of the names, backed by the total number in doubles.
  struct Case {
    int type;
    std::size_t doubles;
    std::vector<std::string> integers;
    std::vector<std::string> someDoubles;
  };
  const std::vector<Case> cases = {
      {0, 5, {"count"}, {"grid", "bandwidth", "value", "stddev", "pwr"}},
      {1, 26, {"count", "nexttimestamp", "settimestamp"}, {"tcmeas", "auxin1pwr", "frequency"}},
      {2, 32, {"count", "flags", "nexttimestamp", "settimestamp"},
       {"settling", "biaspwr", "phasez"}},
      {3, 18, {"count", "nexttimestamp", "settimestamp"}, {"phasepwr", "centerfrequency"}},
      {4, 17, {"count", "nexttimestamp", "settimestamp"}, {"grid", "tc", "x", "rstddev"}},
  };
  for (const Case& c : cases) {
    const CoreSweeperWave wave(c.type, 3, 1, 2, 3);
    EXPECT_EQ(wave.sampleformat, c.type);
    EXPECT_EQ(wave.samplecount, 3U);
    EXPECT_EQ(wave.signalMap.size(), c.doubles) << c.type;
    for (const auto& entry : wave.signalMap) {
      EXPECT_EQ(entry.second.size(), 3U) << entry.first;
      EXPECT_TRUE(allNaN(entry.second)) << entry.first;
    }
    std::vector<std::string> integers;
    for (const auto& entry : wave.integerSignalMap) {
      integers.push_back(entry.first);
      EXPECT_EQ(entry.second, std::vector<std::uint64_t>(3, 0)) << entry.first;
    }
    EXPECT_EQ(integers, c.integers) << c.type;
    for (const std::string& name : c.someDoubles) {
      EXPECT_EQ(wave.signalMap.count(name), 1U) << c.type << " " << name;
    }
  }
  // Type 3 has this column and type 4 does not, which is what separates the two for complex
  // statistics.
  EXPECT_EQ(CoreSweeperWave(4, 3, 0, 0, 0).signalMap.count("centerfrequency"), 0U);
}

TEST(SweeperWaveTest, UnknownTypesAreRefused) {
  // These values lie directly outside the accepted range of 0 to 4.
  for (int type : {-1, 5}) {
    EXPECT_EQ(test::messageOf<QVAPIException>([&] { CoreSweeperWave(type, 3, 0, 0, 0); }),
              "Unknown type for sweeper wave.")
        << type;
  }
  EXPECT_EQ(test::messageOf<QVAPIException>([] { CoreSpectrumWave(0, 3); }),
            "Unknown type for spectrum wave.");
  // The second vector has three entries and the others four, so no common row count exists and
  // construction fails.
  EXPECT_EQ(test::messageOf<QVAPIException>([] {
              CoreAdvisorWave(0, 0, {1, 2, 3, 4}, {1, 2, 3}, {1, 2, 3, 4});
            }),
            "Illegal size of vectors in CoreAdvisorWave.");
}

TEST(SweeperWaveTest, UnknownSignalNamesGetALoggedFallback) {
  test::LogCapture log;
  CoreSweeperWave wave(4, 5, 0, 0, 0);
  // The filler has one NaN per row of the wave, here 5, so a caller can index it like a real
  // column even though the name is unknown.
  std::vector<double>& missing = wave.doubleSignal("nosuch");
  EXPECT_EQ(missing.size(), 5U);
  EXPECT_TRUE(allNaN(missing));
  EXPECT_EQ(wave.integerSignal("nothing"), std::vector<std::uint64_t>(5, 0));
  EXPECT_TRUE(log.contains("Signal 'nosuch' not found."));
  EXPECT_TRUE(log.contains("Signal 'nothing' not found."));

  // The returned reference is the stored column itself, so a write through it shows up in
  // signalMap.
  wave.doubleSignal("x")[1] = 7.5;
  EXPECT_EQ(wave.signalMap.at("x")[1], 7.5);
}

// The sweeper rows below expect a mean, a sample deviation and a mean square from this: 1, 2, 3
// give 2, sqrt(2 / 2) = 1 and 14 / 3.
RunningStatistic statisticOf(std::initializer_list<double> values) {
  RunningStatistic s;
  for (double v : values) {
    s.add(v);
  }
  return s;
}

// The auxiliary inputs get opposite signs, so a mix-up of the two columns would change the
// expected value.
CoreDemodSample demod(double x, double y) {
  CoreDemodSample s;
  s.x = x;
  s.y = y;
  s.frequency = 100.0;
  s.auxin0 = 1.0;
  s.auxin1 = -1.0;
  return s;
}

// Passing NaN as the centre frequency marks it as unknown, and setRow then leaves that column
// alone.
SweepPointSettling settling(double centerFrequency) {
  SweepPointSettling s;
  s.bandwidth = 10.0;
  s.tc = 0.1;
  s.tcmeas = 0.2;
  s.settling = 0.3;
  s.settimestamp = 1000;
  s.nexttimestamp = 2000;
  s.centerfrequency = centerFrequency;
  return s;
}

TEST(SweeperWaveTest, SetRowForEachStatisticsKind) {
  DemodSampleStatistics demodStats(false);
  demodStats.add(demod(3.0, 4.0));
  // A second, identical sample makes the deviation 0. With a single sample it would be NaN, as the
  // wrapped scalar case shows.
  demodStats.add(demod(3.0, 4.0));
  ComplexSampleStatistics complexStats(false);
  // x has mean 2, deviation sqrt(2) and power (1 + 9) / 2 = 5. theta gets one value and y none,
  // yet the row's count is expected to be 2, the number of samples in x.
  complexStats.x = statisticOf({1.0, 3.0});
  complexStats.theta = statisticOf({0.5});
  ImpedanceSampleStatistics impedanceStats(false);
  CoreImpedanceSample z;
  z.z = {0.0, 2.0};
  z.drive = 0.5;
  z.flags = 0x6;
  impedanceStats.add(z);

  struct Case {
    std::string what;
    SweepPointStatistics statistics;
    // Matters for complex statistics, where true selects type 3 and false type 4.
    bool centerFrequency;
    int type;
    std::vector<std::pair<std::string, double>> doubles;
    std::vector<std::pair<std::string, std::uint64_t>> integers;
  };
  const std::vector<Case> cases = {
      {"scalar", statisticOf({1.0, 2.0, 3.0}), false, 0,
       {{"grid", 5.0}, {"bandwidth", 10.0}, {"value", 2.0}, {"stddev", 1.0}, {"pwr", 14.0 / 3}},
       {{"count", 3}}},
      {"wrapped scalar", WrappedScalarStatistic{statisticOf({4.0})}, false, 0,
       {{"value", 4.0}, {"stddev", kNaN}, {"pwr", 16.0}}, {{"count", 1}}},
      {"demodulator with frequency", demodStats, false, 1,
       {{"grid", 5.0}, {"tc", 0.1}, {"tcmeas", 0.2}, {"settling", 0.3}, {"x", 3.0},
        {"xstddev", 0.0}, {"r", 5.0}, {"rpwr", 25.0}, {"phase", std::atan2(4.0, 3.0)},
        {"frequency", 100.0}, {"auxin1", -1.0}},
       {{"count", 2}, {"settimestamp", 1000}, {"nexttimestamp", 2000}}},
      {"demodulator with centre", complexStats, true, 3,
       {{"x", 2.0}, {"xstddev", std::sqrt(2.0)}, {"xpwr", 5.0}, {"phase", 0.5},
        {"phasestddev", kNaN}, {"y", kNaN}, {"centerfrequency", 8e9}},
       {{"count", 2}}},
      {"impedance", impedanceStats, false, 2,
       {{"realz", 0.0}, {"imagz", 2.0}, {"absz", 2.0}, {"phasez", std::atan2(2.0, 0.0)},
        {"drive", 0.5}, {"tc", 0.1}},
       {{"count", 1}, {"flags", 6}, {"settimestamp", 1000}}},
  };
  for (const Case& c : cases) {
    CoreSweeperWave wave = makeSweeperWave(c.statistics, 3, 0, 0, 0, c.centerFrequency);
    ASSERT_EQ(wave.sampleformat, c.type) << c.what;
    // The middle of three rows is written so that the checks can see both neighbours stay NaN. The
    // first argument becomes the timestamp of the whole wave, not of the row.
    wave.setRow(77, 5.0, c.statistics, settling(8e9), 1);
    EXPECT_EQ(wave.timestamp, 77U) << c.what;
    for (const auto& [name, value] : c.doubles) {
      const std::vector<double>& signal = wave.signalMap.at(name);
      if (std::isnan(value)) {
        EXPECT_TRUE(std::isnan(signal[1])) << c.what << " " << name;
      } else {
        EXPECT_DOUBLE_EQ(signal[1], value) << c.what << " " << name;
      }
      EXPECT_TRUE(std::isnan(signal[0]) && std::isnan(signal[2])) << c.what << " " << name;
    }
    for (const auto& [name, value] : c.integers) {
      EXPECT_EQ(wave.integerSignalMap.at(name)[1], value) << c.what << " " << name;
    }
  }
}

TEST(SweeperWaveTest, CentreFrequencyIsWrittenOnlyWhenKnown) {
  const SweepPointStatistics statistics = ComplexSampleStatistics(false);
  CoreSweeperWave wave = makeSweeperWave(statistics, 2, 0, 0, 0, false);
  ASSERT_EQ(wave.sampleformat, 4);
  {
    test::LogCapture log;
    // Type 4 has no centre frequency column. With NaN no lookup takes place and nothing is logged,
    // while the finite 1e6 below does trigger the lookup and its message.
    wave.setRow(1, 0.0, statistics, settling(kNaN), 0);
    EXPECT_FALSE(log.contains("not found"));
  }
  test::LogCapture log;
  wave.setRow(1, 0.0, statistics, settling(1e6), 0);
  EXPECT_TRUE(log.contains("Signal 'centerfrequency' not found."));
}

TEST(SweeperWaveTest, SetRowRefusesARowPastTheEndAndAnEmptyVariant) {
  SweepPointStatistics statistics = statisticOf({1.0});
  CoreSweeperWave wave = makeSweeperWave(statistics, 2, 0, 0, 0, false);
  // Two rows allow indices 0 and 1, so 2 is the first one refused.
  EXPECT_THROW(wave.setRow(1, 0.0, statistics, settling(kNaN), 2), std::out_of_range);

  // Converting this to the bool that the statistics constructor takes throws in the middle of
  // emplace, after the variant has given up its old value. That is how the test obtains a variant
  // without any alternative.
  struct Refusing {
    operator bool() const { throw std::runtime_error("no"); }
  };
  EXPECT_THROW(statistics.emplace<DemodSampleStatistics>(Refusing{}), std::runtime_error);
  // The standard permits but does not guarantee this state after a failed emplace, so the
  // remaining checks depend on it.
  ASSERT_TRUE(statistics.valueless_by_exception());
  EXPECT_THROW(makeSweeperWave(statistics, 2, 0, 0, 0, false), std::bad_variant_access);
  EXPECT_THROW(wave.setRow(9, 0.0, statistics, settling(kNaN), 0), std::bad_variant_access);
  // The timestamp is stored before the variant is visited, so a call that throws has still changed
  // the wave.
  EXPECT_EQ(wave.timestamp, 9U);
}

TEST(SweeperWaveTest, UnwrapPhase) {
  test::LogCapture log;
  CoreSweeperWave wave(4, 5, 0, 0, 0);
  // The step from 3.0 to -3.0 is -6, more than half a turn, so 2 pi is added and gives about
  // 3.283. The NaN stays in place without resetting the state: -2.9 after it is still raised by a
  // turn, to about 3.383.
  wave.signalMap["phase"] = {3.0, -3.0, kNaN, -2.9, 3.5};
  wave.unwrapPhase("phase");
  const std::vector<double>& phase = wave.signalMap["phase"];
  EXPECT_DOUBLE_EQ(phase[0], 3.0);
  EXPECT_DOUBLE_EQ(phase[1], kTwoPi - 3.0);
  EXPECT_TRUE(std::isnan(phase[2]));
  EXPECT_DOUBLE_EQ(phase[3], kTwoPi - 2.9);
  EXPECT_DOUBLE_EQ(phase[4], 3.5);  // wrapped to 3.5 - 2 pi first, then unwrapped
  EXPECT_FALSE(log.contains("not found"));
  // An unknown name is only logged, it does not throw.
  wave.unwrapPhase("nophase");
  EXPECT_TRUE(log.contains("Signal 'nophase' not found."));
}

TEST(SpectrumWaveTest, SignalsAndResize) {
  CoreSpectrumWave wave(1, 4);
  EXPECT_EQ(keys(wave.signalMap), (std::vector<std::string>{"filter", "grid", "r", "x", "y"}));
  EXPECT_TRUE(wave.integerSignalMap.empty());
  wave.signal("x") = {1, 2, 3, 4};
  wave.resize(2);
  EXPECT_EQ(wave.samplecount, 2U);
  EXPECT_EQ(wave.signal("x"), (std::vector<double>{1, 2}));
  EXPECT_EQ(wave.signal("grid").size(), 2U);
  // Growing again does not bring back the 3 and 4 cut off by the shrink. The new rows are NaN, and
  // the first two keep their values.
  wave.resize(4);
  EXPECT_EQ(wave.signal("x")[1], 2.0);
  EXPECT_TRUE(std::isnan(wave.signal("x")[2]) && std::isnan(wave.signal("x")[3]));

  test::LogCapture log;
  EXPECT_EQ(wave.signal("phase").size(), 4U);
  EXPECT_TRUE(log.contains("Signal 'phase' not found."));
}

TEST(AdvisorWaveTest, GridAndValues) {
  // A default wave already has its three columns, each without rows, so looking them up with at()
  // works.
  const CoreAdvisorWave empty;
  EXPECT_EQ(keys(empty.signalMap), (std::vector<std::string>{"grid", "x", "y"}));
  EXPECT_TRUE(empty.signalMap.at("grid").empty());

  // The vectors must be equally long, and the last one becomes y.
  CoreAdvisorWave wave(2, 1, {1, 2}, {3, 4}, {5, 6});
  EXPECT_EQ(wave.samplecount, 2U);
  EXPECT_EQ(wave.sampleformat, 2);
  EXPECT_EQ(wave.signal("y"), (std::vector<double>{5, 6}));
}

}  // namespace
}  // namespace qvn
