/*
 * Holds one timestamped reading per record in plain public fields. A default-constructed record
 * has NaN in its doubles and 0 in its integers, so an unset reading can be told from a real zero
 * only by the doubles. The event constructors overwrite every field.
 */
#pragma once

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>

#include "nodedata/scalar_records.hpp"
#include "qvn/qv_types.h"

// Instrument sample records. Each is built from element `index` of an event of
// its own value type; the caller keeps the index below the event's count.

namespace qvn {

struct CoreDemodSample {
  CoreDemodSample() = default;
  CoreDemodSample(const QVEvent& event, std::size_t index);

  // Computed anew on each call, so it follows later changes to x and y: x = 3, y = 4 gives 5. NaN
  // in either gives NaN.
  double r() const { return std::sqrt(x * x + y * y); }
  // In radians from -pi to pi, not unwrapped; x = 0, y = 1 gives pi/2. This is separate from the
  // stored phase.
  double theta() const { return std::atan2(y, x); }

  std::uint64_t timestamp = 0;
  double x = kUnsetDouble;
  double y = kUnsetDouble;
  double frequency = kUnsetDouble;
  double phase = kUnsetDouble;
  std::uint32_t dio = 0;
  std::uint32_t trigger = 0;
  double auxin0 = kUnsetDouble;
  double auxin1 = kUnsetDouble;
};

struct CoreAuxInSample {
  CoreAuxInSample() = default;
  CoreAuxInSample(const QVEvent& event, std::size_t index);

  std::uint64_t timestamp = 0;
  double ch0 = kUnsetDouble;
  double ch1 = kUnsetDouble;
};

struct CoreDioSample {
  CoreDioSample() = default;
  CoreDioSample(const QVEvent& event, std::size_t index);

  std::uint64_t timestamp = 0;
  std::uint32_t dio = 0;
};

struct CoreCounterSample {
  CoreCounterSample() = default;
  CoreCounterSample(const QVEvent& event, std::size_t index);

  std::uint64_t timestamp = 0;
  std::int32_t counter = 0;
  std::uint32_t trigger = 0;
};

struct CoreImpedanceSample {
  CoreImpedanceSample() = default;
  CoreImpedanceSample(const QVEvent& event, std::size_t index);

  std::uint64_t timestamp = 0;
  // Both parts start as NaN, so ImpedanceSampleStatistics skips a record that was never filled.
  std::complex<double> z{kUnsetDouble, kUnsetDouble};
  double frequency = kUnsetDouble;
  double phase = kUnsetDouble;
  std::uint32_t flags = 0;
  std::uint32_t trigger = 0;
  double param0 = kUnsetDouble;
  double param1 = kUnsetDouble;
  double drive = kUnsetDouble;
  double bias = kUnsetDouble;
};

struct CoreTriggerSample {
  CoreTriggerSample() = default;
  CoreTriggerSample(const QVEvent& event, std::size_t index);

  std::uint64_t timestamp = 0;
  std::uint64_t sampletick = 0;
  std::uint32_t trigger = 0;
  std::uint32_t missedtriggers = 0;
  std::uint32_t awgtrigger = 0;
  std::uint32_t dio = 0;
  std::uint32_t sequenceindex = 0;
};

}  // namespace qvn
