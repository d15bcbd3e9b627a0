/*
 * Turns the sweep settings and device findings into per-point lists and a duration estimate.
 * planSweep makes the grid, gathers device timings and lets planPoint append one entry per point
 * to the other lists. recalculateMatchingPoints may then re-plan slow points of one-period
 * channels. Only afterwards does applyScanDirection mirror or reverse the lists, and the measuring
 * order comes last, from their final length. An index must mean the same point in each of the
 * lists throughout.
 */
#include "modules/sweeper/sweep_plan.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "modules/sweeper/sweep_plan_registers.hpp"
#include "modules/sweeper/sweeper_grid.hpp"
#include "paths/hw_time_constant.hpp"

namespace qvn {
namespace {

// The largest bandwidth the filter of `order` reaches.
double maxPlanBandwidth(const SweepPlanSettings& settings, const SweepPlanInputs& inputs) {
  // The smallest time constant gives the widest filter. Only automatic control (2) is also capped
  // by maxbandwidth; a manual or fixed bandwidth is limited by the filter alone.
  const double widest =
      DemodulatorFilter{inputs.order}.timeConstantToBandwidthNep(inputs.minTimeConstant);
  return settings.bandwidthcontrol == 2 ? std::min(widest, settings.maxbandwidth) : widest;
}

double planPerPointOverhead(const SweepPlanSettings& settings, const SweepPlanInputs& inputs) {
  // With a demodulator the overhead is the time to collect the samples at the slowest rate: 100
  // samples at 1000 per second give 0.1 s.
  if (inputs.demodUsed) {
    return static_cast<double>(settings.averagingSample) / inputs.smallestRate;
  }
  const double base = inputs.fastMode ? 0.015 : 0.1;
  switch (settings.bandwidthcontrol) {
    case 0:
      return base + 0.005;
    case 1:
      return base + 0.006;
    default:
      return base + 0.007;
  }
}

// The mock family has no filter registers to round to: its time constants
// stay as computed.
std::optional<HwTimeConstant> timeConstantConversion(const std::vector<DeviceRecord>& devices) {
  // The first device's family decides the rounding for the whole plan, and an empty list counts as
  // plx. Without a value, planPoint skips the rounding.
  const DeviceFamily family = devices.empty() ? family::plx : devices.front().family;
  try {
    return HwTimeConstant(family);
  } catch (const QVAPIException&) {
    return std::nullopt;
  }
}

struct PointContext {
  const SweepPlanSettings& settings;
  const SweepPlanInputs& inputs;
  DemodulatorFilter filter;
  double maxBandwidth;
  // The smallest harmonic, or 4294967295 without one.
  double harmonicSpan;
  std::optional<HwTimeConstant> hardware;
  BoxcarTiming boxcars;
  double longestSincPeriod;
};

// The bandwidth point i asks for before the limit, and whether it uses sinc.
std::pair<double, bool> pointBandwidth(const PointContext& c, const std::vector<double>& grid,
                                       std::size_t i, double f) {
  const SweepPlanSettings& s = c.settings;
  bool sinc = c.inputs.fastMode && c.inputs.sincOn;
  double b = s.bandwidth;
  if (!c.inputs.fastMode) {
    return {b, sinc};
  }
  if (s.bandwidthcontrol == 2) {
    const double w = neededBandwidth(c.inputs.order, c.inputs.omegaSuppression, f);
    // Tested before the overlap setting, so below 50 Hz sinc wins over bandwidthoverlap and the
    // bandwidth is the frequency itself.
    if (s.sincfilter && f < 50) {
      return {f, true};
    }
    if (s.bandwidthoverlap) {
      return {w, sinc};
    }
    // The first point has no left neighbour and borrows the gap to the second, so the grid needs
    // two points. Half the gap times the harmonic is the cap: 10 Hz spacing at harmonic 2 allows
    // at most 10 Hz. Without a harmonic the huge factor leaves w to decide in practice.
    const double spacing = i == 0 ? grid[1] - grid[0] : grid[i] - grid[i - 1];
    return {std::min(w, spacing * 0.5 * c.harmonicSpan), sinc};
  }
  if (s.bandwidthcontrol == 1 && s.sincfilter && f != 0) {
    sinc = sinc || b > neededBandwidth(c.inputs.order, c.inputs.omegaSuppression, f);
  }
  return {b, sinc};
}

void planPoint(SweepPlan& plan, const PointContext& c, std::size_t i) {
  const SweepPlanSettings& s = c.settings;
  const SweepPlanInputs& in = c.inputs;
  const double f =
      in.harmonicFound ? plan.grid[i] * static_cast<double>(in.smallestHarmonic) : plan.grid[i];
  auto [b, sinc] = pointBandwidth(c, plan.grid, i, f);
  b = std::min(b, c.maxBandwidth);
  // The same conversion serves both ways: bandwidth to time constant here, and back again for the
  // stored bandwidth, which therefore matches the register-rounded time constant rather than the
  // requested value.
  double t = c.filter.timeConstantToBandwidthNep(b);
  if (c.hardware) {
    t = c.hardware->toTimeConstant(c.hardware->toRegister(t));
  }
  const double period = f == 0 ? 0.0 : 1.0 / f;
  const double q = sinc ? period : c.longestSincPeriod;
  const double averaging = in.demodUsed ? std::max(q, t) : 0.0;
  const double boxcar =
      std::max(2.0 * static_cast<double>(c.boxcars.sweptPeriods) * period, c.boxcars.time);
  const double waited = std::max(boxcar, s.settlingTime);
  // With factor 4.6, t 0.01 s and q 0.02 s the filter needs 0.046 + 0.04 = 0.086 s, which beats a
  // wait of 0.05 s. Averaging is then 0.02 s, so with averagingTc 5 the point adds 0.1 + 0.086 =
  // 0.186 s to the estimate.
  const double settling = in.demodUsed ? std::max(waited, in.settlingFactor * t + 2.0 * q) : waited;

  plan.timeConstant.push_back(t);
  plan.bandwidth.push_back(c.filter.timeConstantToBandwidthNep(t));
  plan.settlingTime.push_back(settling);
  plan.sinc.push_back(sinc ? 1 : 0);
  plan.lowFrequency.push_back(0);
  plan.averagingTc.push_back(averaging);
  plan.sweepTimeEstimate += averaging * s.averagingTc + settling;
}

template <class List>
void mirror(List& list) {
  // The reversed copy is needed because growing the list invalidates iterators into it. 1, 2, 3
  // becomes 1, 2, 3, 3, 2, 1, with the turning point twice.
  const List back(list.rbegin(), list.rend());
  list.insert(list.end(), back.begin(), back.end());
}

template <class List>
void reverse(List& list) {
  std::reverse(list.begin(), list.end());
}

// Any per-point list added to the plan has to be named here too, or it loses its match with the
// grid after a mirrored or reversed scan.
template <class Each>
void forEachPlanList(SweepPlan& plan, Each each) {
  each(plan.grid);
  each(plan.bandwidth);
  each(plan.timeConstant);
  each(plan.settlingTime);
  each(plan.sinc);
  each(plan.lowFrequency);
  each(plan.averagingTc);
}

void applyScanDirection(SweepPlan& plan, std::int64_t scan) {
  if (scan == 2) {
    forEachPlanList(plan, [](auto& list) { mirror(list); });
    plan.sweepTimeEstimate *= 2;
  } else if (scan == 3) {
    forEachPlanList(plan, [](auto& list) { reverse(list); });
  }
}

}  // namespace

double omegaSuppressionFactor(double suppressionDb, std::uint64_t order) {
  // The negated test also sends NaN to the fallback. At 40 dB and order 4, 10^(40/40) - 1 is 9 and
  // the factor 1/3.
  if (!(suppressionDb > 0)) {
    return 1e9;
  }
  return 1.0 / std::sqrt(std::pow(10.0, suppressionDb / (10.0 * static_cast<double>(order))) - 1);
}

double neededBandwidth(std::uint64_t order, double factor, double frequency) {
  return DemodulatorFilter{order}.bandwidth3dBToNep(frequency * factor *
                                                    getFactor(FilterFactor::bandwidth3dB, order));
}

std::vector<double> makeSweepGrid(const SweepPlanSettings& settings) {
  if (settings.xmapping != 1) {
    return makeLinearGrid(settings.start, settings.stop, settings.samplecount);
  }
  // Negative limits are raised to the floors like zero rather than refused.
  return makeLogarithmicGrid(std::max(settings.start, 0.0), std::max(settings.stop, 0.0),
                             settings.samplecount);
}

std::vector<std::uint64_t> makeScanOrder(std::int64_t scan, std::uint64_t n) {
  std::vector<std::uint64_t> order;
  order.reserve(n);
  if (scan != 1) {
    for (std::uint64_t i = 0; i < n; ++i) {
      order.push_back(i);
    }
    return order;
  }
  // Grows to the first all-ones mask above n; the second test ends the loop once all 64 bits are
  // set. For n = 8 the passes use 15, 7, 3, 1 and 0, giving 7, 3, 1, 5, 0, 2, 4, 6.
  std::uint64_t mask = 1;
  while (mask <= n && mask != ~std::uint64_t{0}) {
    mask = (mask << 1) | 1;
  }
  std::vector<bool> taken(n, false);
  // The pass with mask 0 takes whatever is left.
  for (; order.size() < n; mask >>= 1) {
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!taken[i] && (i & mask) == mask) {
        taken[i] = true;
        order.push_back(i);
      }
    }
  }
  return order;
}

SweepPlan planSweep(const SweepPlanSettings& settings, const SweepPlanInputs& inputs,
                    const std::vector<DeviceRecord>& devices, ClientSession& session) {
  SweepPlan plan;
  plan.grid = makeSweepGrid(settings);
  plan.logarithmicAuto = settings.xmapping == 1 && settings.bandwidthcontrol == 2;

  PointContext context{
      settings,
      inputs,
      DemodulatorFilter{inputs.order},
      maxPlanBandwidth(settings, inputs),
      inputs.harmonicFound ? static_cast<double>(inputs.smallestHarmonic) : 4294967295.0,
      std::nullopt,
      readBoxcarTiming(devices, inputs, session),
      0.0};
  plan.perPointOverhead = planPerPointOverhead(settings, inputs);
  context.hardware = timeConstantConversion(devices);
  if (!inputs.fastMode) {
    context.longestSincPeriod = readLongestSincPeriod(devices, session);
  }
  for (std::size_t i = 0; i < plan.grid.size(); ++i) {
    planPoint(plan, context, i);
  }

  // A pass that failed midway may already have set onePeriod, so its result is tested first.
  // Re-planning has to precede applyScanDirection, which copies the lists and doubles the estimate
  // for a bidirectional scan.
  if (readRangeStepState(plan.rangeStep, devices, inputs.fastMode, session) &&
      plan.rangeStep.onePeriod) {
    recalculateMatchingPoints(plan, settings, inputs.order, plan.rangeStep.onePeriodRate);
  }
  if (plan.rangeStep.autoRange && !devices.empty()) {
    plan.rangeStep.rangeTable = readRangeTable(devices.front(), inputs.twoTerminal, session);
  }
  logging::LogRecord(logging::debug) << "Used settlingTimeFactor " << inputs.settlingFactor;

  applyScanDirection(plan, settings.scan);
  plan.scanOrder = makeScanOrder(settings.scan, plan.grid.size());
  return plan;
}

void recalculateMatchingPoints(SweepPlan& plan, const SweepPlanSettings& settings,
                               std::uint64_t order, double rate) {
  if (!plan.rangeStep.onePeriod) {
    return;
  }
  const DemodulatorFilter filter{order};
  for (std::size_t g = 0; g < plan.grid.size(); ++g) {
    const double v = plan.grid[g];
    // Both ask whether v is below 2e-7 or rate / v reaches 1000.
    if (!tooManyTimeConstants(v, rate)) {
      continue;
    }
    // The point's old share leaves the estimate before its list entries are overwritten; the new
    // share is added further down.
    plan.sweepTimeEstimate -= plan.averagingTc[g] * settings.averagingTc;
    plan.sweepTimeEstimate -= plan.settlingTime[g];
    plan.sinc[g] = 0;
    plan.lowFrequency[g] = 1;
    if (settings.bandwidthcontrol == 2) {
      const double b = std::min(settings.maxbandwidth, 100.0);
      plan.bandwidth[g] = filter.bandwidth3dBToNep(b);
      plan.timeConstant[g] = filter.timeConstantToBandwidth3dB(b);
    }
    if (settings.filtermode == 0) {
      plan.settlingTime[g] = 0.2;
      plan.averagingTc[g] = 0;
    } else {
      plan.settlingTime[g] =
          std::max(filter.settlingTimeFactor(settings.settlingInaccuracy) * plan.timeConstant[g],
                   std::max(settings.settlingTime, 0.2));
      plan.averagingTc[g] = plan.timeConstant[g];
    }
    plan.sweepTimeEstimate += plan.averagingTc[g] * settings.averagingTc + plan.settlingTime[g];
    // Adds one signal period, with the test keeping a zero frequency out of the division. At 10 Hz
    // in filtermode 0 the point counts 0.2 + 0.1 = 0.3 s.
    if (v > 2e-7) {
      plan.sweepTimeEstimate += 1.0 / v;
    }
  }
}

}  // namespace qvn
