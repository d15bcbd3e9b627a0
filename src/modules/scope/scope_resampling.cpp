/*
 * Derives the curve slopes from neighbouring sample differences that resampleChannel uses to shape
 * its cubic on each interval.
 */
#include "modules/scope/scope_resampling.hpp"

namespace qvn::detail {
namespace {

int sign(float v) { return v > 0.0f ? 1 : v < 0.0f ? -1 : 0; }

}  // namespace

float pchipEndSlope(float adjacent, float next) {
  const float estimate = (3.0f * adjacent - next) / 2.0f;
  if (sign(estimate) != sign(adjacent)) {
    return 0.0f;
  }
  if (sign(adjacent) == sign(next)) {
    return estimate;
  }
  return std::fabs(estimate) > std::fabs(3.0f * adjacent) ? 3.0f * adjacent : estimate;
}

float pchipInnerSlope(float before, float after) {
  if (sign(before) != sign(after) || sign(before) == 0) {
    return 0.0f;
  }
  // Both differences are nonzero and of one sign here, so the reciprocals cannot cancel; 1 and 3
  // give 1.5.
  return 2.0f / (1.0f / before + 1.0f / after);
}

}  // namespace qvn::detail
