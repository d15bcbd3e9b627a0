/*
 * Offers a tolerant comparison, under which 1.0 equals its next larger double, and plain equality.
 */
#include "foundation/time/float_compare.hpp"

#include <boost/math/special_functions/relative_difference.hpp>

namespace qvn {

bool almostEqual(double a, double b) { return boost::math::epsilon_difference(a, b) <= 1.0; }

bool exactlyEqual(double a, double b) { return a == b; }
bool exactlyEqual(float a, float b) { return a == b; }

}  // namespace qvn
