#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace qvn::detail {

// One vector element converted to the element type T of a vector parameter
// (double, float or an unsigned integer). Integers keep the low bits of the
// target; a floating value into an integer target is truncated toward zero
// and then cut to the low bits, except that NaN gives 0 and a value no
// 64-bit integer holds saturates at the target's range.
template <class T, class S>
T convertElement(S source) {
  if constexpr (std::is_floating_point_v<T> || std::is_integral_v<S>) {
    return static_cast<T>(source);
  } else {
    static_assert(std::is_unsigned_v<T>, "integer targets are unsigned");
    if (std::isnan(source)) {
      return 0;
    }
    constexpr S kTwo63 = S(9223372036854775808.0);
    const S truncated = std::trunc(source);
    if (truncated >= -kTwo63 && truncated < kTwo63) {
      return static_cast<T>(static_cast<std::int64_t>(truncated));
    }
    if constexpr (std::is_same_v<T, std::uint64_t>) {
      if (truncated > 0 && truncated < 2 * kTwo63) {
        return static_cast<T>(truncated);
      }
    }
    return truncated > 0 ? std::numeric_limits<T>::max() : T(0);
  }
}

}  // namespace qvn::detail
