/*
 * Works out the frequency a demodulator measures at each grid point, how far its filter may reach
 * before it meets a neighbouring point, and how long the filters take to settle.
 * demodulatorFrequencies yields one pair per point, oscillator frequency first and demodulation
 * frequency second, and neighbourBandwidthLimits reads the second of such pairs.
 * SettlingTimeMastermind works separately: it publishes the longest settling time and recomputes
 * it when the demodulator properties, the minimum or the inaccuracy change.
 */
#include "modules/sweeper/demodulator_frequencies.hpp"

#include <algorithm>
#include <boost/regex.hpp>
#include <cmath>
#include <limits>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "foundation/time/float_compare.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr double kUnlimited = std::numeric_limits<double>::max();

std::int64_t readDemodulatorSetting(const DemodulatorKey& key, const char* leaf,
                                    ClientSession& session) {
  return session.getInt(NodePath("/" + key.first.toLowercaseString() + "/demods/" +
                                 std::to_string(key.second.value()) + "/" + leaf));
}

// Points of one frequency, and how far their filters may reach down and up.
struct FrequencyGroup {
  double frequency;
  // The lowest and highest groups keep this value on their open side, so the final minimum picks
  // the side that has a neighbour.
  double lower = kUnlimited;
  double upper = kUnlimited;
};

struct FrequencyGap {
  double width;
  std::size_t lowerGroup;
};

}  // namespace

std::vector<DemodulatorFrequency> demodulatorFrequencies(const DemodulatorKey& key,
                                                         const GridNodeAssignments& assignments,
                                                         const DeviceType& type,
                                                         ClientSession& session) {
  const std::int64_t harmonic = readDemodulatorSetting(key, "harmonic", session);
  const std::int64_t oscillator = readDemodulatorSetting(key, "oscselect", session);
  const std::int64_t input = readDemodulatorSetting(key, "adcselect", session);
  const std::string device = key.first.toLowercaseString();
  double oscillatorFrequency = session.getDouble(
      NodePath(joinPath(device, oscillatorFrequencyPath(static_cast<std::uint64_t>(oscillator)))));
  double centerFrequency = 0.0;
  if (type.isWmbliModel() && (input == 0 || input == 1)) {
    centerFrequency = session.getDouble(
        NodePath(joinPath(device, centerFrequencyPath(static_cast<std::uint64_t>(input)))));
  }
  std::vector<DemodulatorFrequency> frequencies;
  frequencies.reserve(assignments.size());
  // Both frequencies carry over between points: a point that assigns just one keeps the other from
  // the point before, or from the session's value at the first.
  for (const auto& point : assignments) {
    for (const NodeAssignment& assignment : point) {
      if (parseOscillatorIndex(assignment.path) == oscillator) {
        oscillatorFrequency = std::get<double>(assignment.value);
      } else if (parseCenterFrequencyChannel(assignment.path) == input) {
        centerFrequency = std::get<double>(assignment.value);
      }
    }
    // Harmonic 2, oscillator 1e6 and centre 1e8 give the pair (1e6, 1.02e8).
    frequencies.emplace_back(oscillatorFrequency,
                             static_cast<double>(harmonic) * oscillatorFrequency + centerFrequency);
  }
  return frequencies;
}

std::vector<double> neighbourBandwidthLimits(const std::vector<DemodulatorFrequency>& frequencies) {
  const std::size_t n = frequencies.size();
  if (n < 2) {
    return std::vector<double>(n, kUnlimited);
  }
  std::vector<std::size_t> byFrequency(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Rejected before sorting, because NaN breaks the strict weak ordering that std::stable_sort
    // requires.
    if (std::isnan(frequencies[i].second)) {
      BOOST_THROW_EXCEPTION(QVAPIException("Demodulation frequency at grid point '" +
                                           std::to_string(i) + "' is 'nan'."));
    }
    byFrequency[i] = i;
  }
  std::stable_sort(byFrequency.begin(), byFrequency.end(), [&](std::size_t a, std::size_t b) {
    return frequencies[a].second < frequencies[b].second;
  });
  std::vector<FrequencyGroup> groups;
  std::vector<std::size_t> groupOf(n);
  // Points of almost equal frequency share a group, so a repeated frequency does not limit itself
  // through a gap of about zero.
  for (const std::size_t i : byFrequency) {
    const double f = frequencies[i].second;
    if (groups.empty() || !almostEqual(f, groups.back().frequency)) {
      groups.push_back({f});
    }
    groupOf[i] = groups.size() - 1;
  }
  std::vector<FrequencyGap> gaps;
  for (std::size_t g = 0; g + 1 < groups.size(); ++g) {
    gaps.push_back({groups[g + 1].frequency - groups[g].frequency, g});
  }
  // Narrow gaps go first: the bound they set on a group decides how much of a wider gap its other
  // neighbour may use.
  std::stable_sort(gaps.begin(), gaps.end(),
                   [](const FrequencyGap& a, const FrequencyGap& b) { return a.width < b.width; });
  for (const FrequencyGap& gap : gaps) {
    FrequencyGroup& low = groups[gap.lowerGroup];
    FrequencyGroup& high = groups[gap.lowerGroup + 1];
    // Groups at 0, 10 and 40: the gap of 10 is split 5 and 5, then in the gap of 30 the middle
    // group gets 15 above and the top group 30 - 5 = 25 below. The limits become 5, 5 and 25.
    low.upper = std::max(gap.width / 2, gap.width - high.upper);
    high.lower = std::max(gap.width / 2, gap.width - low.lower);
  }
  std::vector<double> limits(n);
  for (std::size_t i = 0; i < n; ++i) {
    limits[i] = std::min(groups[groupOf[i]].lower, groups[groupOf[i]].upper);
  }
  return limits;
}

std::optional<std::uint64_t> parseDemodulatorSamplePath(const std::string& path) {
  static const boost::regex pattern("(/dev[0-9]+/demods/([0-9])/)sample", boost::regex::icase);
  boost::smatch match;
  if (!boost::regex_match(path, match, pattern)) {
    return std::nullopt;
  }
  // The pattern admits a single digit, so "/dev1/demods/3/sample" gives 3.
  return static_cast<std::uint64_t>(match[2].str()[0] - '0');
}

SettlingTimeMastermind::SettlingTimeMastermind(WmbSweeperParameters& parameters)
    : parameters_(parameters),
      subscription_(parameters.demodulatorProperties.subscribe(
          [this](const DemodulatorPropertiesMap&) { update(); })) {
  parameters_.settlingTime.set(0.0);
}

void SettlingTimeMastermind::setMinimumTime(double seconds) {
  minimumTime_ = seconds;
  update();
}

void SettlingTimeMastermind::setInaccuracy(double inaccuracy) {
  inaccuracy_ = inaccuracy;
  update();
}

void SettlingTimeMastermind::update() {
  double longest = 0;
  if (parameters_.demodulatorProperties.hasValue()) {
    for (const auto& [key, properties] : parameters_.demodulatorProperties.get()) {
      const double factor = DemodulatorFilter{properties.order}.settlingTimeFactor(inaccuracy_);
      // std::max keeps its first argument when the second is NaN, so a NaN time constant leaves
      // the result unchanged.
      longest = std::max(longest, factor * properties.timeConstant);
    }
  }
  // Without properties the minimum decides. A factor of 10 and a time constant of 0.01 s give 0.1
  // s, unless the minimum is longer.
  parameters_.settlingTime.set(std::max(longest, minimumTime_));
}

}  // namespace qvn
