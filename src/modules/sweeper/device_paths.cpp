/*
 * Turns grid frequencies into the node settings that produce them on the device.
 * splitCenterFrequencies looks each frequency up in the band table and yields a (centre, offset)
 * pair; makeMultibandAssignments feeds the pairs in grid order to a builder, which remembers
 * whether it is in RF or baseband mode and writes a node only when the step from the point before
 * calls for it. The path builders and the parse functions spell the same node names, so a name
 * changed in one has to change in the other.
 */
#include "modules/sweeper/device_paths.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <boost/regex.hpp>

#include "foundation/exception.hpp"
#include "foundation/time/float_compare.hpp"
#include "paths/path_helpers.hpp"

namespace qvn {
namespace {

// A grid point up to 0.001 Hz above 8.5 GHz still finds a band; beyond that splitCenterFrequencies
// throws.
constexpr double kLastBandHigh = 8500000000.001;

// regex_match has to cover the whole path, so a longer path that merely contains the node yields
// nothing. The patterns used here capture one digit in the group, which keeps std::stoi from
// throwing.
std::optional<int> parseDigit(const std::string& path, const boost::regex& pattern,
                              std::size_t group) {
  boost::smatch match;
  if (!boost::regex_match(path, match, pattern) || !match[group].matched) {
    return std::nullopt;
  }
  return std::stoi(match[group].str());
}

// The rows as the three rules give them: the baseband band, then bands whose
// centre lies 10 MHz above their upper edge up to 2.2 GHz, then 100 MHz wide
// bands centred 100 MHz below their lower edge, then the rest up to the end.
std::vector<CenterFrequencyBand> buildCenterFrequencyBands() {
  std::vector<CenterFrequencyBand> bands{{0.0, 800000000.0, 0.0}};
  while (bands.back().high < 2.2e9) {
    const double a = bands.back().high;
    // From 800 MHz this gives centre 1 GHz and upper edge 990 MHz, from there 1.1 GHz and 1.09
    // GHz. The last round starts at 2.19 GHz with centre 2.3 GHz and is cut at 2.2 GHz, which ends
    // the loop.
    const double c = std::floor((a + 2e8) / 1e8) * 1e8;
    bands.push_back({a, std::min(c - 1e7, 2.2e9), c});
  }
  while (bands.back().high <= 8e9) {
    const double a = bands.back().high;
    // Taking 10 MHz off first makes an edge at a multiple of 100 MHz round down to the centre
    // below it: 2.2 GHz gives centre 2.1 GHz and upper edge 2.3 GHz. The loop condition lets 8 GHz
    // itself through, so the last band of this rule runs to 8.1 GHz with centre 7.9 GHz.
    const double c = std::floor((a - 1e7) / 1e8) * 1e8;
    bands.push_back({a, std::min(c + 2e8, kLastBandHigh), c});
  }
  if (bands.back().high < kLastBandHigh) {
    bands.push_back({bands.back().high, kLastBandHigh, 8e9});
  }
  return bands;
}

// The shortest text that reads back as the same double.
std::string formatHz(double value) {
  // to_chars writes no terminating zero, hence the end pointer below; the shortest form of a
  // double takes at most 24 characters, so 32 are enough.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

bool isZeroCenter(double center) { return almostEqual(center, 0.0); }

std::string centerPathOf(const std::string& channel) {
  return toRelativeNodePath("synthesizers/" + channel + "/centerfreq");
}

std::string oscillatorPathOf(const std::string& oscillator) {
  return toRelativeNodePath("oscs/" + oscillator + "/freq");
}

std::string rfPathOf(RfModeSignal signal, const std::string& channel) {
  return toRelativeNodePath(toString(signal) + "/" + channel + "/rfpath");
}

}  // namespace

std::string toRelativeNodePath(const std::string& path) {
  std::string relative = path;
  if (!relative.empty() && relative.back() == '/') {
    relative.pop_back();
  }
  if (hasDeviceOrServerPrefix(relative)) {
    return stripDevicePrefix(relative);
  }
  if (!relative.empty() && relative.front() == '/') {
    relative.erase(0, 1);
  }
  return relative;
}

std::string centerFrequencyPath(std::uint64_t channel) {
  return centerPathOf(std::to_string(channel));
}

std::string oscillatorFrequencyPath(std::uint64_t oscillator) {
  return oscillatorPathOf(std::to_string(oscillator));
}

std::string toString(RfModeSignal signal) {
  switch (signal) {
    case RfModeSignal::input:
      return "sigins";
    case RfModeSignal::output:
      return "sigouts";
  }
  BOOST_THROW_EXCEPTION(Exception("Unknown RF mode signal."));
}

std::string rfPathPath(RfModeSignal signal, std::uint64_t channel) {
  return rfPathOf(signal, std::to_string(channel));
}

std::string channelAfter(const std::string& path, const std::string& prefix) {
  const std::string marker = prefix + "/";
  const std::size_t at = path.find(marker);
  // A path that ends right at the marker has no character to give. For multiband/sigins/1/oscs/3
  // the prefix sigins gives 1 and oscs gives 3.
  if (at == std::string::npos || at + marker.size() >= path.size()) {
    return {};
  }
  return path.substr(at + marker.size(), 1);
}

std::optional<int> parseCenterFrequencyChannel(const std::string& path) {
  static const boost::regex pattern("synthesizers/([0-9])/centerfreq");
  return parseDigit(path, pattern, 1);
}

std::optional<int> parseOscillatorIndex(const std::string& path) {
  static const boost::regex pattern("oscs/([0-9])/freq", boost::regex::icase);
  return parseDigit(path, pattern, 1);
}

std::optional<int> parseRfPathChannel(const std::string& path) {
  static const boost::regex pattern("(sigins|sigouts)/([0-9])/rfpath");
  return parseDigit(path, pattern, 2);
}

const std::vector<CenterFrequencyBand>& centerFrequencyBands() {
  static const std::vector<CenterFrequencyBand> bands = buildCenterFrequencyBands();
  return bands;
}

std::vector<CenterOffsetPair> splitCenterFrequencies(
    const std::vector<double>& gridPoints, const std::vector<CenterFrequencyBand>& bands) {
  std::vector<CenterOffsetPair> pairs;
  pairs.reserve(gridPoints.size());
  for (double f : gridPoints) {
    // Only upper edges are compared, so an edge belongs to the band below it: 990 MHz exactly
    // becomes centre 1 GHz, offset -10 MHz. The binary search needs the bands sorted by upper
    // edge.
    const auto band = std::lower_bound(
        bands.begin(), bands.end(), f,
        [](const CenterFrequencyBand& b, double value) { return b.high < value; });
    // NaN compares false with each edge, so the search stops at the first band and only the isnan
    // test rejects it.
    if (band == bands.end() || std::isnan(f)) {
      const std::string end = bands.empty() ? "no band" : formatHz(bands.back().high) + " Hz";
      BOOST_THROW_EXCEPTION(QVAPIException("Grid frequency '" + formatHz(f) +
                                           "' Hz lies above the center-frequency bands, which "
                                           "end at " + end + "."));
    }
    pairs.emplace_back(band->center, f - band->center);
  }
  return pairs;
}

MultibandAssignmentBuilder::MultibandAssignmentBuilder(std::vector<CenterOffsetPair> pairsIn,
                                                       const std::string& gridNode)
    : pairs(std::move(pairsIn)) {
  if (pairs.empty()) {
    BOOST_THROW_EXCEPTION(QVInternalException("A multiband grid needs at least one point."));
  }
  const std::string channel = channelAfter(gridNode, "sigins");
  const std::string oscillator = channelAfter(gridNode, "oscs");
  startPoint();
  centerFrequencyPath = centerPathOf(channel);
  oscillatorFrequencyPath = oscillatorPathOf(oscillator);
  outputRfPath = rfPathOf(RfModeSignal::output, channel);
  inputRfPath = rfPathOf(RfModeSignal::input, channel);
  const auto [center, offset] = pairs.front();
  // Also sets the mode that the next test reads: a zero centre writes no centre frequency.
  setRfPaths(!isZeroCenter(center));
  if (std::holds_alternative<Rf>(mode)) {
    current->push_back({centerFrequencyPath, center});
  }
  current->push_back({oscillatorFrequencyPath, offset});
}

// For the grid 700, 900, 950 MHz the pairs are (0, 700), (1000, -100), (1000, -50) in MHz: point 1
// switches both RF paths to 1 and writes centre and oscillator, point 2 writes the oscillator
// alone.
void MultibandAssignmentBuilder::addPoint(std::size_t index) {
  startPoint();
  const auto [center, offset] = pairs.at(index);
  if (center != pairs.at(index - 1).first) {
    const bool zero = isZeroCenter(center);
    if (std::holds_alternative<Rf>(mode) && zero) {
      setRfPaths(false);
    } else if (std::holds_alternative<Baseband>(mode) && !zero) {
      setRfPaths(true);
    }
    if (std::holds_alternative<Rf>(mode)) {
      current->push_back({centerFrequencyPath, center});
    }
  }
  current->push_back({oscillatorFrequencyPath, offset});
}

void MultibandAssignmentBuilder::startPoint() {
  points.emplace_back();
  // Growing the outer vector may move its elements, so the pointer is taken anew for each point.
  current = &points.back();
}

void MultibandAssignmentBuilder::setRfPaths(bool rf) {
  const std::int64_t value = rf ? 1 : 0;
  current->push_back({outputRfPath, value});
  current->push_back({inputRfPath, value});
  mode = rf ? decltype(mode){Rf{}} : decltype(mode){Baseband{}};
}

GridNodeAssignments makeMultibandAssignments(const std::vector<CenterOffsetPair>& pairs,
                                             const std::string& gridNode) {
  if (pairs.empty()) {
    return {};
  }
  MultibandAssignmentBuilder builder(pairs, toRelativeNodePath(gridNode));
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    builder.addPoint(i);
  }
  // The lists are a member of the local builder, which a plain return would copy.
  return std::move(builder.points);
}

}  // namespace qvn
