/*
 * Unwraps phases by comparing each raw input with the previous one and adding a running multiple
 * of 2 pi.
 */
#include "nodedata/phase_unwrapper.hpp"

namespace qvn {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

}  // namespace

double PhaseUnwrapper::operator()(double phase) {
  const double step = phase - last_;
  // Phases 3.0 then -3.0 step by -6.0, so the second returns about 3.28.
  if (step < -kPi) {
    offset_ += kTwoPi;
  } else if (step > kPi) {
    offset_ -= kTwoPi;
  }
  last_ = phase;
  return phase + offset_;
}

std::function<double(double)> makePhaseUnwrapper(bool unwrap) {
  if (unwrap) {
    return PhaseUnwrapper();
  }
  return [](double phase) { return phase; };
}

}  // namespace qvn
