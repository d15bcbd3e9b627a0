#pragma once

// How grid resampling forms the value of a cell, per value type: averaging
// types blend their floating-point fields, CoreInteger estimates its value
// without a mean, and every other type holds whole records. A cell that is
// counted always holds a value it received, never a bare default record.

#include <complex>
#include <cstdint>

#include "foundation/time/time_utils.hpp"
#include "nodedata/sample_records.hpp"
#include "nodedata/scalar_records.hpp"

namespace qvn::detail {

enum class GridRuleSet { averaging, integer, holding };

template <class T>
struct GridFields {
  static constexpr GridRuleSet ruleSet = GridRuleSet::holding;
};

template <>
struct GridFields<CoreInteger> {
  static constexpr GridRuleSet ruleSet = GridRuleSet::integer;
};

// Averaging types list their floating-point fields: f(field of a, field of b).
template <>
struct GridFields<CoreDouble> {
  static constexpr GridRuleSet ruleSet = GridRuleSet::averaging;
  template <class F>
  static void forEach(CoreDouble& a, const CoreDouble& b, F f) {
    f(a.value, b.value);
  }
};

template <>
struct GridFields<CoreAuxInSample> {
  static constexpr GridRuleSet ruleSet = GridRuleSet::averaging;
  template <class F>
  static void forEach(CoreAuxInSample& a, const CoreAuxInSample& b, F f) {
    f(a.ch0, b.ch0);
    f(a.ch1, b.ch1);
  }
};

template <>
struct GridFields<CoreDemodSample> {
  static constexpr GridRuleSet ruleSet = GridRuleSet::averaging;
  template <class F>
  static void forEach(CoreDemodSample& a, const CoreDemodSample& b, F f) {
    f(a.x, b.x);
    f(a.y, b.y);
    f(a.frequency, b.frequency);
    f(a.phase, b.phase);
    f(a.auxin0, b.auxin0);
    f(a.auxin1, b.auxin1);
  }
};

template <>
struct GridFields<CoreImpedanceSample> {
  static constexpr GridRuleSet ruleSet = GridRuleSet::averaging;
  template <class F>
  static void forEach(CoreImpedanceSample& a, const CoreImpedanceSample& b, F f) {
    // std::complex<double> is laid out as its real and imaginary part.
    auto* az = reinterpret_cast<double*>(&a.z);
    const auto* bz = reinterpret_cast<const double*>(&b.z);
    f(az[0], bz[0]);
    f(az[1], bz[1]);
    f(a.frequency, b.frequency);
    f(a.phase, b.phase);
    f(a.param0, b.param0);
    f(a.param1, b.param1);
    f(a.drive, b.drive);
    f(a.bias, b.bias);
  }
};

// Grid modes and operations as the caller passes them.
inline constexpr std::int32_t kGridLinear = 2;
inline constexpr std::int32_t kGridReplace = 0;

template <class T>
constexpr bool averages() {
  return GridFields<T>::ruleSet == GridRuleSet::averaging;
}

// a = weight * b + (1 - weight) * a over the floating-point fields, with
// the weights of a running mean over `count` earlier values.
template <class T>
void blendIn(T& a, const T& b, std::uint64_t count) {
  const double w1 = 1.0 / static_cast<double>(count + 1);
  const double w0 = static_cast<double>(count) * w1;
  GridFields<T>::forEach(a, b, [w0, w1](double& x, double y) { x = w1 * y + w0 * x; });
}

// Adds sample `s` as the (count + 1)-th value of the mean in `a`; only
// averaging types keep a mean.
template <class T>
void addToMean(T& a, const T& s, std::uint64_t count) {
  if constexpr (averages<T>()) {
    if (count == 0) {
      a = s;
    } else {
      blendIn(a, s, count);
    }
  }
}

// Merges value `v` into a cell that received `count` values before. Types
// without a mean keep the first value a cell received.
template <class T>
void mergeIntoCell(T& cell, const T& v, std::uint32_t count) {
  if (count == 0) {
    cell = v;
  } else if constexpr (averages<T>()) {
    blendIn(cell, v, count);
  }
}

// The value at grid time t from the sample p at or before it and the sample
// q after it: linear or nearest for averaging types and CoreInteger (stamped
// with t), the earlier sample whole for holding types.
template <class T>
T estimate(const T& p, const T& q, std::uint64_t t, std::int32_t gridMode) {
  if constexpr (GridFields<T>::ruleSet == GridRuleSet::holding) {
    (void)q;
    (void)t;
    (void)gridMode;
    return p;
  } else {
    const std::int64_t offset = timestampDelta(p.timestamp, t);
    const std::int64_t span = timestampDelta(p.timestamp, q.timestamp);
    T value = p;
    if (gridMode != kGridLinear) {
      if (offset > (span >> 1)) {
        value = q;
      }
    } else if (span != 0) {
      if constexpr (averages<T>()) {
        const double r = static_cast<double>(offset) / static_cast<double>(span);
        GridFields<T>::forEach(value, q, [r](double& x, double y) { x = x + (y - x) * r; });
      } else {
        const auto difference = static_cast<std::int64_t>(static_cast<std::uint64_t>(q.value) -
                                                          static_cast<std::uint64_t>(p.value));
        const float x = static_cast<float>(difference) *
                        (static_cast<float>(offset) / static_cast<float>(span));
        const std::int64_t step = truncateToInt64(x >= 0 ? x + 0.5 : x - 0.5);
        value.value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value.value) +
                                                static_cast<std::uint64_t>(step));
      }
    }
    value.timestamp = t;
    return value;
  }
}

}  // namespace qvn::detail
