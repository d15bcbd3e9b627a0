#pragma once

namespace qvn {

// True when a and b differ by at most one machine epsilon relative to either
// of them; magnitudes below the smallest normal double count as that value,
// infinities match only themselves and NaN matches nothing.
bool almostEqual(double a, double b);

// a == b, stated on purpose where bit-exact equality is meant; false for NaN.
bool exactlyEqual(double a, double b);
bool exactlyEqual(float a, float b);

}  // namespace qvn
