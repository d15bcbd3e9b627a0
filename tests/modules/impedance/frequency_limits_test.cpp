/*
 * Checks how current-range frequency limits are lowered, using synthetic load traces whose
 * expected limits can be worked out by hand. Helpers build a trace with a single sharp fall in
 * magnitude and a calibration whose sweep is just dense enough. The tests then climb through the
 * layers: five-point smoothing, the search within one trace, and the rewriting of a whole limit
 * table. Captured log lines tell apart outcomes that return the same value, such as the different
 * reasons for keeping a standard limit.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "modules/impedance/frequency_limits.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using Complexes = std::vector<std::complex<double>>;

// 25 points a decade from 100 Hz: point j lies at 100 * 10^(j / 25) Hz.
double gridPoint(int j) { return 100.0 * std::pow(10.0, j / 25.0); }

// A load trace measured at one current range whose magnitude halves above
// grid point `drop`; the limit found lies two points below it.
ImpedanceCalibTrace loadTrace(float range, int drop, int points = 101) {
  // The range passes through single precision, so 0.001f does not equal the double 0.001 written
  // in the limit tables. The limits expected below hold only while the search matches the two
  // despite that difference.
  ImpedanceCalibTrace trace("", static_cast<std::size_t>(points));
  trace.currentRanges = {range};
  for (int j = 0; j < points; ++j) {
    trace.frequency[j] = gridPoint(j);
    // The magnitudes are 1000 and 500 at equal phase, so averaging them adds no cancellation. The
    // five-point window centred on drop - 1 is the first to take in a halved point, (4 * 1000 +
    // 500) / 5 = 900, which makes drop - 2 the last point still at 1000.
    trace.zData[2][j] = j <= drop ? std::complex<double>(600, 800) : std::complex<double>(300, 400);
  }
  return trace;
}

// 101 points over four decades: enough for a search.
ImpedanceCalibration calibrationWith(std::vector<ImpedanceCalibTrace> traces) {
  ImpedanceCalibration calibration;
  calibration.start = 100;
  calibration.stop = 1e6;
  // 101 points over four decades are 25.25 a decade, just above the required 25.
  calibration.points = 101;
  // Range and limit both fall from entry to entry, and unused entries are zero pairs up to the
  // table's eight.
  calibration.freqLimit4T = {{0.01, 1e7}, {0.001, 1e6}, {1e-5, 1000}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
  calibration.freqLimit2T = calibration.freqLimit4T;
  calibration.traces = std::move(traces);
  return calibration;
}

int linesWith(const test::LogCapture& log, const std::string& part) {
  int n = 0;
  for (const std::string& message : log.messages()) {
    n += message.find(part) != std::string::npos ? 1 : 0;
  }
  return n;
}

TEST(MovingAverageFilter, AveragesFivePointsAndFewerAtTheEnds) {
  const Complexes x{{1, 10}, {2, 20}, {4, 40}, {8, 80}, {16, 160}};
  Complexes y;
  MovingAverageFilter().apply(x, y);
  // The window stays centred and shrinks near the ends to 1, 3, 5, 3, 1 points, so the second
  // value is (1 + 2 + 4) / 3 and the end values pass through unchanged.
  const Complexes expected{{1, 10}, {7.0 / 3, 70.0 / 3}, {31.0 / 5, 310.0 / 5}, {28.0 / 3, 280.0 / 3}, {16, 160}};
  ASSERT_EQ(y.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_NEAR(y[i].real(), expected[i].real(), 1e-12) << i;
    EXPECT_NEAR(y[i].imag(), expected[i].imag(), 1e-12) << i;
  }
  Complexes seven(7, {1, 0});
  seven[3] = {6, 0};
  MovingAverageFilter().apply(seven, y);
  // Only the three full windows reach the spike: (6 + 4 * 1) / 5 = 2. The three-point windows
  // beside them miss it.
  EXPECT_EQ(y, (Complexes{{1, 0}, {1, 0}, {2, 0}, {2, 0}, {2, 0}, {1, 0}, {1, 0}}));

  test::LogCapture log;
  // Fewer values than the window length are copied unsmoothed, with a warning.
  Complexes short4{{1, 1}, {2, 2}, {3, 3}, {4, 4}};
  MovingAverageFilter().apply(short4, y);
  EXPECT_EQ(y, short4);
  EXPECT_TRUE(log.contains("Filter: Vector x is smaller than the order of Moving Average Filter."));
  Complexes longer(9);
  MovingAverageFilter().apply(x, longer);
  EXPECT_EQ(longer.size(), 5u);
  EXPECT_TRUE(log.contains("Filter: y.size != x.size. Will resize y to x.size."));
}

TEST(ComputeFreqLimitsMinRange, FindsWhereTheSmoothedMagnitudeFallsOrKeepsTheStandardLimit) {
  const ImpedanceCalibTrace trace = loadTrace(0.001f, 60);
  // About 20.9 kHz. Exact equality works because the limit returned is one of the trace's own
  // frequencies.
  EXPECT_EQ(computeFreqLimitsMinRange(trace.zData[2], trace.frequency, 1e7), gridPoint(58));
  // Points above the standard limit are not looked at: no fall, the standard limit.
  EXPECT_EQ(computeFreqLimitsMinRange(trace.zData[2], trace.frequency, 20000), 20000.0);

  test::LogCapture log;
  struct Row {
    Complexes z;
    std::vector<double> f;
    double standard;
  };
  const Row unusable[] = {
      {{}, {}, 5000},
      {trace.zData[2], {100, 200}, 5000},
      // Less than a decade below the limit; no point at all at or below it.
      {trace.zData[2], trace.frequency, 500},
      {trace.zData[2], trace.frequency, 50},
  };
  for (const Row& row : unusable) {
    EXPECT_EQ(computeFreqLimitsMinRange(row.z, row.f, row.standard), row.standard) << row.standard;
  }
  // The four rows return alike, so the counts show which check stopped each: the first two fail as
  // input, the last two for coverage, 100 to 500 Hz being only 0.7 decade.
  EXPECT_EQ(linesWith(log, "computeFreqLimitsMinRange: input not usable. Return std. frequency limit."), 2);
  EXPECT_EQ(linesWith(log, "Less than 1 decade covered for actual range. Return std. Freq Limit."), 2);
}

TEST(FindFreqLimitsMinRange, LowersLimitsFromTheLoadTraces) {
  // Captures from debug level, unlike the other tests here.
  test::LogCapture log(logging::debug);
  ImpedanceCalibration calibration =
      calibrationWith({loadTrace(0.01f, 100), loadTrace(0.001f, 75), loadTrace(1e-5f, 50)});
  const std::vector<ValuePair> twoTerminal = calibration.freqLimit2T;
  EXPECT_TRUE(findFreqLimitsMinRange(calibration, false, 2e6));
  // Range 0.001 falls at 83 kHz, between its neighbours' limits: both move
  // down to it; range 1e-5 falls below that.
  EXPECT_EQ(calibration.freqLimit4T,
            (std::vector<ValuePair>{{0.01, gridPoint(73)}, {0.001, gridPoint(48)}, {1e-5, 1000}, {0, 0}, {0, 0},
                                    {0, 0}, {0, 0}, {0, 0}}));
  EXPECT_EQ(calibration.freqLimit2T, twoTerminal);
  // One search per range, including 1e-7, for which there is neither a trace nor a partner trace.
  EXPECT_EQ(linesWith(log, "Search freq limit for setting minimum current range"), 3);
  EXPECT_TRUE(log.contains("range = 0.001 A and partnerRange = 0.01A."));
  EXPECT_TRUE(log.contains("range = 1e-05 A and partnerRange = 0.0001A."));
  EXPECT_TRUE(log.contains("range = 1e-07 A and partnerRange = 1e-06A."));
  EXPECT_TRUE(log.contains("No matching trace was found for current range 1e-07A. Keep original limit."));
  EXPECT_TRUE(log.contains("Swaped Frequencylimits successfully"));

  // The 2T table, with the 0.001 trace missing: its partner 0.01 serves.
  ImpedanceCalibration partner = calibrationWith({loadTrace(0.01f, 75), loadTrace(1e-5f, 50)});
  EXPECT_TRUE(findFreqLimitsMinRange(partner, true, 2e6));
  // The partner's fall at point 75 gives the same 83 kHz that the range's own trace gave above.
  EXPECT_EQ(partner.freqLimit2T[0].second, gridPoint(73));
  EXPECT_EQ(partner.freqLimit2T[1].second, gridPoint(48));
}

TEST(FindFreqLimitsMinRange, KeepsTheTableWhenItCannotTrustTheTraces) {
  test::LogCapture log;
  // A fall above point 26 gives a limit at point 24, about 912 Hz, which is already under the 1000
  // Hz of the 1e-5 entry.
  ImpedanceCalibration lowPass = calibrationWith({loadTrace(0.001f, 26), loadTrace(1e-5f, 50)});
  const std::vector<ValuePair> before = lowPass.freqLimit4T;
  EXPECT_FALSE(findFreqLimitsMinRange(lowPass, false, 2e6));
  EXPECT_EQ(lowPass.freqLimit4T, before);
  EXPECT_TRUE(log.contains("Seems like a strong low pass efffect was measured during compensation. Will not change "
                           "limit frequencies."));

  ImpedanceCalibration sparse = calibrationWith({loadTrace(0.001f, 75)});
  // 99 points over four decades are 24.75 a decade, just too few. The density comes from these
  // fields, not from the trace, which keeps its 101 points when 201 points over five decades are
  // accepted below.
  sparse.points = 99;
  EXPECT_FALSE(findFreqLimitsMinRange(sparse, false, 2e6));
  EXPECT_TRUE(log.contains("Not enough points (need 25pts/decade minimum) are measured to execute "
                           "findFreqLimitsMinRange. Use standard limits in Cal Data."));
  sparse.start = 1000;
  sparse.stop = 1e8;
  sparse.points = 201;
  EXPECT_TRUE(findFreqLimitsMinRange(sparse, false, 2e6));

  // A sweep ending below a range's limit does not cover it.
  ImpedanceCalibration narrow = calibrationWith({loadTrace(0.001f, 75), loadTrace(1e-5f, 50)});
  EXPECT_TRUE(findFreqLimitsMinRange(narrow, false, 5e5));
  // The sweep end of 500 kHz lies under the 1 MHz limit of range 0.001, so its trace is not used
  // and the first entry stays.
  EXPECT_EQ(narrow.freqLimit4T[0].second, 1e7);
  EXPECT_TRUE(log.contains("Compensated range does not cover frequency range in which 0.001A is minimum range. "
                           "Keep std. Limit Freq."));

  ImpedanceCalibration oneEntry = calibrationWith({});
  oneEntry.freqLimit4T.resize(1);
  EXPECT_FALSE(findFreqLimitsMinRange(oneEntry, false, 2e6));
}

}  // namespace
}  // namespace qvn
