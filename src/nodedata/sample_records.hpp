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

  double r() const { return std::sqrt(x * x + y * y); }
  double theta() const { return std::atan2(y, x); }

  std::uint64_t timestamp = 0;
  double x = kNaN;
  double y = kNaN;
  double frequency = kNaN;
  double phase = kNaN;
  std::uint32_t dio = 0;
  std::uint32_t trigger = 0;
  double auxin0 = kNaN;
  double auxin1 = kNaN;
};

struct CoreAuxInSample {
  CoreAuxInSample() = default;
  CoreAuxInSample(const QVEvent& event, std::size_t index);

  std::uint64_t timestamp = 0;
  double ch0 = kNaN;
  double ch1 = kNaN;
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
  std::complex<double> z{kNaN, kNaN};
  double frequency = kNaN;
  double phase = kNaN;
  std::uint32_t flags = 0;
  std::uint32_t trigger = 0;
  double param0 = kNaN;
  double param1 = kNaN;
  double drive = kNaN;
  double bias = kNaN;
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
