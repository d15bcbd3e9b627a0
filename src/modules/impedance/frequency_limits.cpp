/*
 * Lowers the frequency limits of a calibration's current ranges where the measured load trace
 * falls off earlier than the table assumes. For each pair of neighbouring table entries, a trace
 * with the matching or partner range is looked up, its magnitude is smoothed, and the point found
 * against a threshold just below the peak becomes the new limit. The work is done on a copy of the
 * table, which replaces the original only after the whole pass has succeeded. Traces are expected
 * from the largest current range to the smallest, with ascending frequencies.
 */
#include "modules/impedance/frequency_limits.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "foundation/logging/log_record.hpp"
#include "modules/impedance/interpolator_complex_pchip.hpp"

namespace qvn {
namespace {

constexpr double kSmallestRange = 1e-7;
constexpr double kSameRange = 1e-9;
constexpr double kPointsPerDecade = 25.0;
constexpr double kPeakFraction = 0.9996;

// The range a trace was measured with: the last of its current ranges.
double traceRange(const ImpedanceCalibTrace& trace) {
  // NaN equals no range and is not smaller than one either, so a trace without ranges neither
  // matches nor stops the scan in findTrace.
  return trace.currentRanges.empty() ? std::nan("") : static_cast<double>(trace.currentRanges.back());
}

// The tolerance absorbs the rounding from storing ranges as float: 0.001f is not exactly 0.001 as
// a double.
bool sameRange(double a, double b) { return std::fabs(a - b) < kSameRange; }

// The neighbouring decade that shares the range's current amplifier.
double partnerRange(double range) {
  // Rounds the exponent and pairs an odd one with the even one below it: 1e-3 gives 1e-2, and 1e-2
  // gives 1e-3. The range must be above zero for the logarithm to be finite.
  const auto decade = static_cast<long long>(std::fabs(std::log10(range)) + 0.5);
  return decade % 2 == 1 ? range * 10.0 : range / 10.0;
}

// The trace of range m from index `from` on, else the neighbour of range v
// where the scan stopped.
std::optional<std::size_t> findTrace(const std::vector<ImpedanceCalibTrace>& traces, std::size_t from,
                                     double m, double v) {
  if (from >= traces.size()) {
    return std::nullopt;
  }
  std::size_t stop = traces.size() - 1;
  for (std::size_t i = from; i < traces.size(); ++i) {
    const double range = traceRange(traces[i]);
    if (sameRange(range, m)) {
      return i;
    }
    // With descending ranges, a trace clearly below m means that m will not follow.
    if (range < 0.9 * m) {
      stop = i;
      break;
    }
  }
  // With ranges 1e-2 and 1e-4 and m = 1e-3, the scan stops at index 1 and the partner 1e-2 is
  // found just before it. This can return an index smaller than from.
  if (stop > 0 && sameRange(traceRange(traces[stop - 1]), v)) {
    return stop - 1;
  }
  if (sameRange(traceRange(traces[stop]), v)) {
    return stop;
  }
  return std::nullopt;
}

}  // namespace

// Averages over five points, narrowing to three and then one at both ends so that the result keeps
// its length and is not shifted. x and y must be different vectors, because x[i - 3] is read after
// y[i - 3] has been written.
void MovingAverageFilter::apply(const std::vector<std::complex<double>>& x,
                                std::vector<std::complex<double>>& y) const {
  const std::size_t n = x.size();
  if (n < kOrder) {
    logging::LogRecord(logging::error) << "Filter: Vector x is smaller than the order of Moving Average Filter.";
    y = x;
    return;
  }
  if (!y.empty() && y.size() != n) {
    logging::LogRecord(logging::warning) << "Filter: y.size != x.size. Will resize y to x.size.";
  }
  y.resize(n);
  std::complex<double> sum = x[0];
  y[0] = x[0];
  for (std::size_t i = 1; i <= 2; ++i) {
    sum += x[2 * i - 1] + x[2 * i];
    y[i] = sum / static_cast<double>(2 * i + 1);
  }
  for (std::size_t i = 3; i < n - 2; ++i) {
    sum += x[i + 2] - x[i - 3];
    y[i] = sum / 5.0;
  }
  const std::size_t i = n - 2;
  // Removes the two oldest points, leaving the last three in the sum. With n = 8 these are x[3]
  // and x[4], and x[5] to x[7] remain.
  sum -= x[2 * i - n - 1] + x[2 * i - n];
  y[i] = sum / 3.0;
  y[n - 1] = x[n - 1];
}

// The result is a measured frequency at or below standardLimit, or standardLimit itself when the
// data do not allow a decision. It can therefore lower a limit but not raise it.
double computeFreqLimitsMinRange(const std::vector<std::complex<double>>& impedance,
                                 const std::vector<double>& frequency, double standardLimit) {
  if (impedance.empty() || impedance.size() != frequency.size()) {
    logging::LogRecord(logging::error)
        << "ImpedanceModule::computeFreqLimitsMinRange: input not usable. Return std. frequency limit.";
    return standardLimit;
  }
  std::vector<std::complex<double>> filtered(impedance.size());
  // Smooths the complex values over the full trace before it is cut at the limit, so points beyond
  // the limit still support the average at the edge.
  MovingAverageFilter().apply(impedance, filtered);
  std::vector<double> raw;
  std::vector<double> smooth;
  double peak = 0;
  for (std::size_t i = 0; i < impedance.size() && frequency[i] <= standardLimit; ++i) {
    raw.push_back(std::hypot(impedance[i].real(), impedance[i].imag()));
    smooth.push_back(std::hypot(filtered[i].real(), filtered[i].imag()));
    peak = std::max(peak, smooth.back());
  }
  // No point at or below the standard limit: nothing to compare.
  if (raw.empty() || frequency[raw.size() - 1] / frequency[0] < 10.0) {
    logging::LogRecord(logging::warning) << "Less than 1 decade covered for actual range. Return std. Freq Limit.";
    return standardLimit;
  }
  const ComputeBandwidth::Result found = ComputeBandwidth::computeIndex(smooth, raw, peak * kPeakFraction, true);
  if (found.index < 0 || static_cast<std::size_t>(found.index) >= raw.size()) {
    return standardLimit;
  }
  return frequency[static_cast<std::size_t>(found.index)];
}

// Returns whether the table was changed. A false result leaves the calibration as it was.
bool findFreqLimitsMinRange(ImpedanceCalibration& calibration, bool twoTerminal, double stopFrequency) {
  // A sweep from 1 kHz to 1 MHz covers three decades and so needs at least 75 points.
  if (static_cast<double>(calibration.points) <
      (std::log10(calibration.stop) - std::log10(calibration.start)) * kPointsPerDecade) {
    logging::LogRecord(logging::warning)
        << "Not enough points (need 25pts/decade minimum) are measured to execute findFreqLimitsMinRange. "
        << "Use standard limits in Cal Data.";
    return false;
  }
  std::vector<ValuePair>& table = twoTerminal ? calibration.freqLimit2T : calibration.freqLimit4T;
  std::vector<ValuePair> limits = table;
  if (limits.size() < 2) {
    return false;
  }
  std::size_t from = 0;
  std::optional<std::size_t> evaluated;
  double evaluatedLimit = 0;
  bool changed = false;
  for (std::size_t g = 0; g + 1 < limits.size(); ++g) {
    const double l = limits[g].second;
    double m = limits[g + 1].first;
    if (m == 0 && l == 0) {
      break;
    }
    // A last entry with range 0 but a limit before it is treated as the 100 nA range.
    if (m == 0 && l > 0) {
      m = kSmallestRange;
    }
    if (limits[g + 1].second >= stopFrequency) {
      logging::LogRecord(logging::warning) << "Compensated range does not cover frequency range in which " << m
                                           << "A is minimum range. Keep std. Limit Freq.";
      continue;
    }
    const double v = partnerRange(m);
    logging::LogRecord(logging::status) << "Search freq limit for setting minimum current range for range = " << m
                                        << " A and partnerRange = " << v << "A.";
    const std::optional<std::size_t> trace = findTrace(calibration.traces, from, m, v);
    if (!trace) {
      logging::LogRecord(logging::warning) << "No matching trace was found for current range " << m
                                           << "A. Keep original limit.";
      continue;
    }
    // Neighbouring entries can lead to the same trace, for instance two partner ranges. Its limit
    // is then reused, not computed again.
    if (evaluated != trace) {
      const ImpedanceCalibTrace& found = calibration.traces[*trace];
      evaluatedLimit = computeFreqLimitsMinRange(found.zData[2], found.frequency, l);
      evaluated = trace;
    }
    const double limit = evaluatedLimit;
    if (limit < limits[g + 1].second) {
      logging::LogRecord(logging::warning) << "Frequency Limit for setting minimum current range for range " << m
                                           << "A lays below frequency limit of next smaller minimum current range.";
      // With limits of 10, 3 and 1 kHz, a new limit of 2 kHz gives 2, 2 and 1 kHz. A new limit of
      // 500 Hz would undercut the third entry as well, so the pass ends and changes made earlier
      // in the copy are dropped too.
      if (g + 2 >= limits.size() || limit < limits[g + 2].second) {
        logging::LogRecord(logging::warning) << "Seems like a strong low pass efffect was measured during compensation. "
                                             << "Will not change limit frequencies.";
        return false;
      }
      limits[g + 1].second = limit;
      limits[g].second = limit;
    } else if (l > limit) {
      limits[g].second = limit;
    } else {
      logging::LogRecord(logging::debug) << "Kept original limit (" << l << "Hz) for range " << m << "A.";
      from = *trace;
      continue;
    }
    logging::LogRecord(logging::debug) << "Range = " << m << "A. Old LimitFreq = " << l
                                       << "Hz, new LimitFreq = " << limit << "Hz.";
    changed = true;
    // The next search starts at this trace, since the following entries have smaller ranges.
    from = *trace;
  }
  if (changed) {
    table = limits;
    logging::LogRecord(logging::debug) << "Swaped Frequencylimits successfully";
  }
  return changed;
}

}  // namespace qvn
