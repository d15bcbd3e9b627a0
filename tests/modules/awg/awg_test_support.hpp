#pragma once

#include "foundation/time/time_utils.hpp"

namespace qvn::awg {

// Whether the test holds within about ten seconds, looked at every
// millisecond; for what another thread brings about.
template <class Test>
bool eventually(Test test) {
  for (int i = 0; i < 10000; ++i) {
    if (test()) return true;
    sleepMilliseconds(1);
  }
  return test();
}

}  // namespace qvn::awg
