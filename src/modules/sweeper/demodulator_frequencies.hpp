#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "modules/sweeper/wmb_sweeper_parameters.hpp"

// What a demodulator of a WMB sweep sees at every grid point, and how wide its
// filter may be there without reaching into the neighbouring points.

namespace qvn {

class ClientSession;

// (oscillator frequency, demodulation frequency) in Hz.
using DemodulatorFrequency = std::pair<double, double>;

// One pair per grid point: the device's current oscillator (and, for WMBLI
// inputs 0 and 1, synthesizer centre) frequency, carried from point to point
// and replaced where a point assigns it; demodulation frequency = harmonic x
// oscillator + centre. Reads harmonic, oscselect and adcselect, then the
// current frequencies.
std::vector<DemodulatorFrequency> demodulatorFrequencies(const DemodulatorKey& key,
                                                         const GridNodeAssignments& assignments,
                                                         const DeviceType& type,
                                                         ClientSession& session);

// Per point the bandwidth that keeps clear of the neighbouring demodulation
// frequencies; points of (almost) equal frequency share one limit; a single
// point gets the largest double.
std::vector<double> neighbourBandwidthLimits(const std::vector<DemodulatorFrequency>& frequencies);

// The demodulator index of a whole path "/devN/demods/D/sample" (any letter
// case, one-digit D).
std::optional<std::uint64_t> parseDemodulatorSamplePath(const std::string& path);

// Publishes the settling wait of the demodulator settings in force: the
// longest settling of any demodulator to the inaccuracy, never below the
// minimum time. Lives as long as the parameters it is given.
class SettlingTimeMastermind {
 public:
  explicit SettlingTimeMastermind(WmbSweeperParameters& parameters);

  // Seconds.
  void setMinimumTime(double seconds);
  void setInaccuracy(double inaccuracy);

 private:
  void update();

  WmbSweeperParameters& parameters_;
  double minimumTime_ = 0.0;
  double inaccuracy_ = 0.01;
  ScopedSubscription subscription_;
};

}  // namespace qvn
