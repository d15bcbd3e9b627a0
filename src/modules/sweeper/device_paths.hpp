#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The device-relative node paths a WMB lock-in sweep writes at its grid
// points, and the split of a grid frequency into a synthesizer centre
// frequency plus an oscillator offset. Free functions without state beyond
// the patterns and the band table they build once; any thread may call them.

namespace qvn {

// One node setting of a grid point; `path` is relative to the device
// ("oscs/0/freq").
struct NodeAssignment {
  std::string path;
  std::variant<std::int64_t, double> value;

  friend bool operator==(const NodeAssignment& a, const NodeAssignment& b) {
    return a.path == b.path && a.value == b.value;
  }
};

// One list of assignments per grid point, in grid order.
using GridNodeAssignments = std::vector<std::vector<NodeAssignment>>;

// The path without one trailing '/' and without its leading "/devN/" or
// "/qv/" (any letter case), or else without a leading '/'.
std::string toRelativeNodePath(const std::string& path);

std::string centerFrequencyPath(std::uint64_t channel);
std::string oscillatorFrequencyPath(std::uint64_t oscillator);

enum class RfModeSignal : int { input = 0, output = 1 };

// "sigins" or "sigouts"; throws Exception "Unknown RF mode signal." for any
// other value.
std::string toString(RfModeSignal signal);
std::string rfPathPath(RfModeSignal signal, std::uint64_t channel);

// The one character after the first prefix + "/" of the path; empty when the
// path holds no such character.
std::string channelAfter(const std::string& path, const std::string& prefix);

// The channel or index a whole relative path names, one digit only; empty for
// any other path. Letter case counts except for the oscillator index.
std::optional<int> parseCenterFrequencyChannel(const std::string& path);
std::optional<int> parseOscillatorIndex(const std::string& path);
std::optional<int> parseRfPathChannel(const std::string& path);

// Hz. A grid frequency up to `high` (and above the previous band's high) is
// set as `center` plus an oscillator offset; center 0 is the path without the
// synthesizer.
struct CenterFrequencyBand {
  double low = 0.0;
  double high = 0.0;
  double center = 0.0;

  friend bool operator==(const CenterFrequencyBand& a, const CenterFrequencyBand& b) {
    return a.low == b.low && a.high == b.high && a.center == b.center;
  }
};

// The 75 WMB centre-frequency bands, upper edges ascending, the last ending at
// 8500000000.001 Hz. Built on first use; lives for the process.
const std::vector<CenterFrequencyBand>& centerFrequencyBands();

// A grid frequency as (centre, offset).
using CenterOffsetPair = std::pair<double, double>;

// Each frequency split by the first band whose upper edge is not below it.
// Throws QVAPIException naming the frequency when it lies above the last band
// (or is NaN).
std::vector<CenterOffsetPair> splitCenterFrequencies(const std::vector<double>& gridPoints,
                                                     const std::vector<CenterFrequencyBand>& bands);

// Builds the assignments of a multiband grid node (multiband/sigins/N/oscs/M)
// point by point: the first point sets both RF paths, the centre frequency
// (on the RF path) and the oscillator; later points write only what changes.
class MultibandAssignmentBuilder {
 public:
  struct Baseband {};
  struct Rf {};

  // Builds the first point; `pairs` must not be empty.
  MultibandAssignmentBuilder(std::vector<CenterOffsetPair> pairs, const std::string& gridNode);
  // `current` points into `points`.
  MultibandAssignmentBuilder(const MultibandAssignmentBuilder&) = delete;
  MultibandAssignmentBuilder& operator=(const MultibandAssignmentBuilder&) = delete;

  // Appends point `index` (1 .. pairs.size() - 1, in order).
  void addPoint(std::size_t index);

  GridNodeAssignments points;
  std::vector<NodeAssignment>* current = nullptr;
  std::string centerFrequencyPath;
  std::string oscillatorFrequencyPath;
  std::string outputRfPath;
  std::string inputRfPath;
  std::vector<CenterOffsetPair> pairs;
  std::variant<Baseband, Rf> mode;

 private:
  void startPoint();
  void setRfPaths(bool rf);
};

// The assignments of every point; none for no pairs.
GridNodeAssignments makeMultibandAssignments(const std::vector<CenterOffsetPair>& pairs,
                                             const std::string& gridNode);

}  // namespace qvn
