#pragma once

#include <cstdint>
#include <limits>
#include <variant>

#include "foundation/running_statistic.hpp"
#include "nodedata/sample_statistics.hpp"

namespace qvn {

// A scalar statistic kept apart from the plain scalar kind.
struct WrappedScalarStatistic {
  RunningStatistic statistic;
};

// The statistics of one sweep point, by the kind of samples taken there:
// 0 scalar values; 1 demodulator samples with frequency and auxiliary inputs;
// 2 demodulator samples (x, y, r, phase); 3 a wrapped scalar statistic;
// 4 impedance samples. A sweeper result row reads the kind and the quantities.
using SweepPointStatistics =
    std::variant<RunningStatistic, DemodSampleStatistics, ComplexSampleStatistics,
                 WrappedScalarStatistic, ImpedanceSampleStatistics>;

// How the sweeper settled at a point, written into the row beside the statistics.
struct SweepPointSettling {
  double bandwidth = 0.0;
  double tc = 0.0;
  double tcmeas = 0.0;
  double settling = 0.0;
  std::uint64_t settimestamp = 0;
  std::uint64_t nexttimestamp = 0;
  // NaN: no centre frequency to record.
  double centerfrequency = std::numeric_limits<double>::quiet_NaN();
};

}  // namespace qvn
