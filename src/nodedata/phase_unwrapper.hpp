#pragma once

#include <functional>

namespace qvn {

// Keeps a sequence of phases (radians, each in [-pi, pi]) continuous: a step
// of more than pi in either direction is taken as a wrap, and from then on
// 2 pi is added or taken away. Stateful, so the phases must come in time
// order; a NaN phase passes unchanged and the step after it is not judged.
class PhaseUnwrapper {
 public:
  double operator()(double phase);

 private:
  double last_ = 0.0;
  double offset_ = 0.0;
};

// A fresh PhaseUnwrapper when `unwrap` is set, else the identity. A copy of
// the function carries a copy of the unwrapper's state.
std::function<double(double)> makePhaseUnwrapper(bool unwrap);

}  // namespace qvn
