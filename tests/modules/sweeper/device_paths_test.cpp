/*
 * Checks the path helpers and the planning of node writes for a sweep across frequency bands. A
 * frequency is first split into a center and an offset by the band table; the pairs then become
 * one list of assignments per grid point, holding only what differs from the point before. The
 * order within a list is part of the expected result: RF path, then center frequency, then
 * oscillator.
 */
#include "modules/sweeper/device_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

using Assignments = std::vector<NodeAssignment>;

// The parameter type fixes the type of the stored value: a literal 0 becomes an integer here, and
// a double through setDouble() below.
NodeAssignment setInt(const std::string& path, std::int64_t value) { return {path, value}; }
NodeAssignment setDouble(const std::string& path, double value) { return {path, value}; }

TEST(DevicePaths, RelativePathsDropTheDevicePrefixOrTheLeadingSlash) {
  // A prefix is dropped only if it is "dev" followed by digits, or "qv". "/devx/oscs" therefore
  // loses just its leading slash.
  const std::pair<std::string, std::string> cases[] = {
      {"/dev1234/oscs/0/freq/", "oscs/0/freq"},
      {"/DEV1234/oscs/0/freq", "oscs/0/freq"},
      {"/qv/about/version", "about/version"},
      {"/oscs/0/freq", "oscs/0/freq"},
      {"oscs/0/freq", "oscs/0/freq"},
      {"/devx/oscs", "devx/oscs"},
      {"/", ""},
      {"", ""},
  };
  for (const auto& [path, relative] : cases) {
    EXPECT_EQ(toRelativeNodePath(path), relative) << path;
  }
}

TEST(DevicePaths, BuildsTheSynthesizerOscillatorAndRfPathNodes) {
  EXPECT_EQ(centerFrequencyPath(1), "synthesizers/1/centerfreq");
  EXPECT_EQ(oscillatorFrequencyPath(3), "oscs/3/freq");
  EXPECT_EQ(rfPathPath(RfModeSignal::input, 0), "sigins/0/rfpath");
  EXPECT_EQ(rfPathPath(RfModeSignal::output, 1), "sigouts/1/rfpath");
  // The cast makes a value outside the enumeration, the only way to reach this error.
  EXPECT_THAT([] { rfPathPath(static_cast<RfModeSignal>(2), 0); },
              ThrowsMessage<Exception>(StrEq("Unknown RF mode signal.")));
  // Returns the path segment that follows the given name, or an empty string when nothing follows
  // it.
  EXPECT_EQ(channelAfter("multiband/sigins/1/oscs/2", "sigins"), "1");
  EXPECT_EQ(channelAfter("multiband/sigins/1/oscs/2", "oscs"), "2");
  EXPECT_EQ(channelAfter("multiband/sigins/", "sigins"), "");
}

TEST(DevicePaths, ParsersReadOneDigitOfAWholePath) {
  using Parser = std::optional<int> (*)(const std::string&);
  // The whole path has to match, so a device prefix, a trailing slash or a second digit gives no
  // result. Only the oscillator parser ignores case.
  const std::tuple<Parser, std::string, std::optional<int>> cases[] = {
      {parseCenterFrequencyChannel, "synthesizers/1/centerfreq", 1},
      {parseCenterFrequencyChannel, "synthesizers/12/centerfreq", std::nullopt},
      {parseCenterFrequencyChannel, "SYNTHESIZERS/1/CENTERFREQ", std::nullopt},
      {parseCenterFrequencyChannel, "/dev1/synthesizers/1/centerfreq", std::nullopt},
      {parseOscillatorIndex, "oscs/7/freq", 7},
      {parseOscillatorIndex, "OSCS/7/Freq", 7},
      {parseOscillatorIndex, "oscs/17/freq", std::nullopt},
      {parseOscillatorIndex, "oscs/7/freq/", std::nullopt},
      {parseRfPathChannel, "sigouts/3/rfpath", 3},
      {parseRfPathChannel, "sigins/0/rfpath", 0},
      {parseRfPathChannel, "SIGINS/0/rfpath", std::nullopt},
      {parseRfPathChannel, "sigins/x/rfpath", std::nullopt},
  };
  for (const auto& [parse, path, expected] : cases) {
    EXPECT_EQ(parse(path), expected) << path;
  }
}

TEST(CenterFrequencyBands, HoldTheSeventyFiveRowsOfTheTable) {
  const auto& bands = centerFrequencyBands();
  ASSERT_EQ(bands.size(), 75u);
  // Each row is low edge, high edge, center. Center 0 in the first row stands for the baseband
  // path. Centers lie above their band up to row 14 and below it from row 15: 2.19 GHz to 2.2 GHz
  // uses 2.3 GHz, while 2.2 GHz to 2.3 GHz uses 2.1 GHz.
  const std::pair<std::size_t, CenterFrequencyBand> rows[] = {
      {0, {0, 8e8, 0}},
      {1, {8e8, 9.9e8, 1e9}},
      {2, {9.9e8, 1.09e9, 1.1e9}},
      {13, {2.09e9, 2.19e9, 2.2e9}},
      {14, {2.19e9, 2.2e9, 2.3e9}},
      {15, {2.2e9, 2.3e9, 2.1e9}},
      {73, {8e9, 8.1e9, 7.9e9}},
      {74, {8.1e9, 8500000000.001, 8e9}},
  };
  for (const auto& [index, row] : rows) {
    EXPECT_EQ(bands[index], row) << index;
  }
  // Each band starts exactly where the previous one ends, so no frequency falls into a gap.
  for (std::size_t i = 1; i < bands.size(); ++i) {
    EXPECT_EQ(bands[i].low, bands[i - 1].high) << i;
    EXPECT_LT(bands[i - 1].high, bands[i].high) << i;
  }
  // Equal addresses show that callers share one table, so a reference to it can be kept.
  EXPECT_EQ(&bands, &centerFrequencyBands());
}

TEST(MultibandAssignments, FirstBandPointsUseTheBasebandPathAndTheOscillatorOnly) {
  // In the first band the center is 0, so the offset is the full frequency.
  const auto pairs = splitCenterFrequencies({1e6, 2e6}, centerFrequencyBands());
  EXPECT_EQ(pairs, (std::vector<CenterOffsetPair>{{0.0, 1e6}, {0.0, 2e6}}));
  // The path supplies channel 0 and oscillator 1, and its device prefix is dropped. Both RF paths
  // are set at the first point only, and no center frequency is written for baseband.
  const GridNodeAssignments expected = {
      {setInt("sigouts/0/rfpath", 0), setInt("sigins/0/rfpath", 0),
       setDouble("oscs/1/freq", 1e6)},
      {setDouble("oscs/1/freq", 2e6)},
  };
  EXPECT_EQ(makeMultibandAssignments(pairs, "/dev1234/multiband/sigins/0/oscs/1"), expected);
}

TEST(MultibandAssignments, WriteOnlyWhatChangesBetweenBandsAndPaths) {
  // 1.0e9 and 1.05e9 share the band centred at 1.1e9; 5e8 lies in the first
  // band; 3.05e9 in the band centred at 2.9e9.
  const auto pairs =
      splitCenterFrequencies({1.0e9, 1.05e9, 5e8, 3.05e9, 3.06e9}, centerFrequencyBands());
  // The expected offsets repeat the subtraction, so the doubles compare exactly; the first is
  // 1.0e9 - 1.1e9 = -1e8. The third point returns to baseband and leaves the center alone, and the
  // fourth has to set path and center again.
  const GridNodeAssignments expected = {
      {setInt("sigouts/1/rfpath", 1), setInt("sigins/1/rfpath", 1),
       setDouble("synthesizers/1/centerfreq", 1.1e9), setDouble("oscs/0/freq", 1.0e9 - 1.1e9)},
      {setDouble("oscs/0/freq", 1.05e9 - 1.1e9)},
      {setInt("sigouts/1/rfpath", 0), setInt("sigins/1/rfpath", 0),
       setDouble("oscs/0/freq", 5e8)},
      {setInt("sigouts/1/rfpath", 1), setInt("sigins/1/rfpath", 1),
       setDouble("synthesizers/1/centerfreq", 2.9e9), setDouble("oscs/0/freq", 3.05e9 - 2.9e9)},
      {setDouble("oscs/0/freq", 3.06e9 - 2.9e9)},
  };
  EXPECT_EQ(makeMultibandAssignments(pairs, "multiband/sigins/1/oscs/0"), expected);
  EXPECT_TRUE(makeMultibandAssignments({}, "multiband/sigins/1/oscs/0").empty());
}

TEST(MultibandAssignments, ASwitchBetweenTwoRfBandsSetsOnlyTheNewCenter) {
  const auto pairs = splitCenterFrequencies({2.25e9, 2.35e9}, centerFrequencyBands());
  const auto points = makeMultibandAssignments(pairs, "multiband/sigins/0/oscs/0");
  ASSERT_EQ(points.size(), 2u);
  // 2.25 GHz uses center 2.1 GHz and 2.35 GHz uses 2.2 GHz. Both are on the RF path already, so
  // rfpath is not repeated and the new offset is 150 MHz.
  EXPECT_EQ(points[1], (Assignments{setDouble("synthesizers/0/centerfreq", 2.2e9),
                                    setDouble("oscs/0/freq", 2.35e9 - 2.2e9)}));
}

TEST(MultibandAssignments, AFrequencyAboveTheLastBandIsRefusedByName) {
  const auto& bands = centerFrequencyBands();
  // The upper edge of the last band still belongs to it.
  EXPECT_EQ(splitCenterFrequencies({8500000000.001}, bands).back().first, 8e9);
  // One frequency out of range refuses the whole list, including the valid 1e6.
  EXPECT_THAT([&] { splitCenterFrequencies({1e6, 8500000001.0}, bands); },
              ThrowsMessage<QVAPIException>(HasSubstr("'8500000001'")));
  // NaN compares false with every band edge, so it fits no band and has to be refused as well.
  EXPECT_THAT([&] { splitCenterFrequencies({std::nan("")}, bands); },
              ThrowsMessage<QVAPIException>(HasSubstr("'nan'")));
}

}  // namespace
}  // namespace qvn
