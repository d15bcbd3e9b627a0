#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "modules/sweeper/device_record.hpp"

// The general sweeper's sweep plan: the grid and, per grid point, the filter
// settings, settling and averaging the run loop works with, together with the
// impedance range-step state, the measuring order and the estimated duration.
// Sweep execution builds it from the parameters and from what it learnt of
// the devices; the run loop only reads it. Module thread only.

namespace qvn {

// The parameter values the plan is made from.
struct SweepPlanSettings {
  double start = 1000;
  double stop = 1e6;
  std::uint64_t samplecount = 100;
  // 1: logarithmic grid; anything else linear.
  std::int64_t xmapping = 0;
  // 1 binary, 2 bidirectional, 3 reverse; anything else sequential.
  std::int64_t scan = 0;
  // 0 manual, 1 fixed, 2 auto.
  std::int64_t bandwidthcontrol = 2;
  // Hz, noise-equivalent; the value sweep execution left in the member.
  double bandwidth = 100;
  double maxbandwidth = 1.25e6;
  bool sincfilter = false;
  bool bandwidthoverlap = false;
  // 0 application, 1 advanced.
  std::int64_t filtermode = 0;
  // Seconds.
  double settlingTime = 0;
  double settlingInaccuracy = 0.01;
  // Averaging time in time constants.
  double averagingTc = 5;
  std::uint64_t averagingSample = 1;
};

// What sweep execution found out before planning.
struct SweepPlanInputs {
  bool fastMode = false;
  // The filter order in use, 1 to 8.
  std::uint64_t order = 1;
  // Time constants until a step has settled to "settling/inaccuracy".
  double settlingFactor = 0;
  // See omegaSuppressionFactor.
  double omegaSuppression = 1e9;
  // Seconds.
  double minTimeConstant = 0;
  // Samples per second of the slowest used demodulator.
  double smallestRate = 1e6;
  std::uint64_t smallestHarmonic = 4294967295u;
  bool harmonicFound = false;
  // A demodulator is subscribed or measures a subscribed impedance channel.
  bool demodUsed = false;
  // A used demodulator has its sinc filter on.
  bool sincOn = false;
  std::uint64_t sweptOscillator = 0;
  // A subscribed impedance channel measures with two terminals.
  bool twoTerminal = false;
};

// A minimum input range and the frequency up to which it serves.
struct RangeLimit {
  double range = 0;
  double frequency = 0;
  friend bool operator==(const RangeLimit& a, const RangeLimit& b) {
    return a.range == b.range && a.frequency == b.frequency;
  }
};

struct RangeStepState {
  // Some channel changes its range at every point.
  bool autoRangePerPoint = false;
  bool autoRange = false;
  // Every used channel measures on the current / voltage inputs proper.
  bool currentInput = true;
  bool voltageInput = true;
  // Some channel measures over one signal period.
  bool onePeriod = false;
  // Samples per second of the slowest one-period channel.
  double onePeriodRate = 860000;
  std::vector<RangeLimit> rangeTable;
};

struct SweepPlan {
  // Per grid point, by grid index. Bandwidths are noise-equivalent (Hz), the
  // rest seconds.
  std::vector<double> grid;
  std::vector<double> bandwidth;
  std::vector<double> timeConstant;
  std::vector<double> settlingTime;
  std::vector<std::uint8_t> sinc;
  // One signal period holds too many samples of the one-period channels.
  std::vector<std::uint8_t> lowFrequency;
  // 0: no averaging.
  std::vector<double> averagingTc;

  // Grid indices in measuring order.
  std::vector<std::uint64_t> scanOrder;
  // Seconds spent per point besides settling and averaging.
  double perPointOverhead = 0;
  // Seconds for one sweep; the per-point overhead is not in it yet.
  double sweepTimeEstimate = 0;
  // Logarithmic grid with automatic bandwidth.
  bool logarithmicAuto = false;
  RangeStepState rangeStep;
};

class ClientSession;

// 1 / sqrt(10^(S / (10 order)) - 1) for an omega suppression S above 0 dB,
// else 1e9.
double omegaSuppressionFactor(double suppressionDb, std::uint64_t order);
// The noise-equivalent bandwidth that suppresses a component at `frequency`
// by the suppression behind `factor`.
double neededBandwidth(std::uint64_t order, double factor, double frequency);

// The grid the settings describe: linear, or evenly spaced in log10 with a
// start below 1e-15 and a stop below 1e-12 (negative ones too) raised to
// those floors. Throws QVAPIException below two points.
std::vector<double> makeSweepGrid(const SweepPlanSettings& settings);

// Grid indices 0 to n - 1 in measuring order; for scan 1 coarse to fine: the
// indices whose bits hold all of 2^j - 1 first, j falling.
std::vector<std::uint64_t> makeScanOrder(std::int64_t scan, std::uint64_t n);

// Builds the whole plan; reads boxcar, demodulator, impedance and frequency
// limit nodes of `devices` through `session` (and writes the range-step times
// of auto-ranging impedance devices in fast mode). Families without a time
// constant conversion keep the computed time constants. Failures outside the
// tolerated register passes propagate.
SweepPlan planSweep(const SweepPlanSettings& settings, const SweepPlanInputs& inputs,
                    const std::vector<DeviceRecord>& devices, ClientSession& session);

// Re-plans the points at which one signal period holds 1000 samples or more
// at `rate` (and those below 2e-7): sinc off, low-frequency flag on, settling
// and averaging by "filtermode", the estimate adjusted. Does nothing unless
// the plan has a one-period channel.
void recalculateMatchingPoints(SweepPlan& plan, const SweepPlanSettings& settings,
                               std::uint64_t order, double rate);

}  // namespace qvn
