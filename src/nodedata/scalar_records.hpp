#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "qvn/qv_types.h"

namespace qvn {

// Unset double fields of the records hold the quiet NaN.
inline constexpr double kUnsetDouble = std::numeric_limits<double>::quiet_NaN();

// One double value; built from events of code 1 (no timestamp) or any other
// code read as timestamped doubles (code 32).
struct CoreDouble {
  CoreDouble() = default;
  explicit CoreDouble(double value) : value(value) {}
  CoreDouble(std::uint64_t timestamp, double value) : timestamp(timestamp), value(value) {}
  // Element `index` of the event; the caller keeps it below the event's count.
  CoreDouble(const QVEvent& event, std::size_t index);

  std::uint64_t timestamp = 0;
  double value = kUnsetDouble;
};

// One signed 64-bit value; code 2 without timestamp, any other code as 33.
struct CoreInteger {
  CoreInteger() = default;
  explicit CoreInteger(std::int64_t value) : value(value) {}
  CoreInteger(const QVEvent& event, std::size_t index);

  std::uint64_t timestamp = 0;
  std::int64_t value = 0;
};

// One complex value (code 34).
struct CoreComplex {
  CoreComplex() = default;
  CoreComplex(const QVEvent& event, std::size_t index);

  std::uint64_t timestamp = 0;
  std::complex<double> value{kUnsetDouble, 0.0};
};

// One byte string; an event carries one: code 7 without timestamp, any other
// code read as 38. A length that does not fit the data area is refused.
struct CoreString {
  CoreString() = default;
  explicit CoreString(const QVEvent& event);

  std::uint64_t timestamp = 0;
  std::string value;
};

}  // namespace qvn
