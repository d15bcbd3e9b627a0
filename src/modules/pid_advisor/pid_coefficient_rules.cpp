/*
 * Fits PLL coefficients and the derivative-limit time constant to what the device can hold. The
 * three quantisers keep no state and share one pattern: near-zero input becomes 0, other input is
 * rounded to a register step, and a cap ends the range.
 */
#include "modules/pid_advisor/pid_coefficient_rules.hpp"

#include <algorithm>
#include <cmath>

namespace qvn {
namespace {

constexpr double kRegisterMax = 131071.0;  // 2^17 - 1
constexpr double kZero = 1e-20;

constexpr double kPStep = 920.35;
constexpr double kIStep = 1.02322;
constexpr double kIFineStep = 65536.0 * 1.02322;
constexpr double kDStep = 6.7815271e9;
constexpr double kDFineStep = 1.7360709376e12;

}  // namespace

double quantizePllP(double p) {
  if (p < kZero) {
    return 0.0;
  }
  // Raising to one full step keeps a small P from being rounded to 0.
  if (p < 1.0 / kPStep) {
    return 1.0 / kPStep;
  }
  if (p <= kRegisterMax / kPStep) {
    return std::round(kPStep * p) / kPStep;
  }
  // Past 17 bits the step is 256 times coarser: 200 scales to 184070, rounds to 719 * 256 and
  // returns about 199.993.
  if (p <= 256.0 * kRegisterMax / kPStep) {
    return 256.0 * std::round(kPStep * p / 256.0) / kPStep;
  }
  return 256.0 * kRegisterMax / kPStep;
}

double quantizePllI(double i) {
  if (i < kZero) {
    return 0.0;
  }
  if (i < 1.0 / kIFineStep) {
    return 1.0 / kIFineStep;
  }
  // The coarse step would turn 1.5 into about 1.95, so small values use one 65536 times finer.
  if (i < 2.0 / kIStep) {
    return std::round(kIFineStep * i) / kIFineStep;
  }
  if (i <= kRegisterMax / kIStep) {
    return std::round(kIStep * i) / kIStep;
  }
  if (i < 64.0 * kRegisterMax / kIStep) {
    return 64.0 * std::round(kIStep * i / 64.0) / kIStep;
  }
  return 64.0 * kRegisterMax / kIStep;
}

double quantizePllD(double d) {
  if (d < kZero) {
    return 0.0;
  }
  if (d < 1.0 / kDFineStep) {
    return 1.0 / kDFineStep;
  }
  if (d < 256.0 / kDStep) {
    return std::round(kDFineStep * d) / kDFineStep;
  }
  if (d <= kRegisterMax / kDStep) {
    return std::round(kDStep * d) / kDStep;
  }
  return kRegisterMax / kDStep;
}

double clampDLimitTimeConstant(double timeConstant, double pidBaseRate) {
  if (timeConstant == 0.0) {
    return 0.0;
  }
  return std::min(std::max(timeConstant, 1.4426950408889 / pidBaseRate), 32767.499997457 / pidBaseRate);
}

}  // namespace qvn
