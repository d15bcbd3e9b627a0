// Runs the trigger low-pass over the samples read from standard input, for
// tests/python/test_trigger_lowpass.py, which checks it against SciPy.
//   input:  BANDWIDTH TIMEBASE, then one line "TIMESTAMP VALUE" per sample
//   output: one line per sample: valid y1 outputCounter b0 b1 b2 a1 a2 x1 x2
//           y2 settleCount outputPeriod interval
// Numbers are printed with 17 significant digits.

#include <cstdio>
#include <iostream>

#include "modules/trigger/trigger_lowpass.hpp"

int main() {
  double bandwidth = 0.0;
  double timeBase = 0.0;
  std::cin >> bandwidth >> timeBase;
  qvn::TriggerLowpass lowpass(timeBase, &bandwidth);
  std::uint64_t timestamp = 0;
  double value = 0.0;
  while (std::cin >> timestamp >> value) {
    const bool valid = lowpass.filter(value, timestamp);
    const auto c = lowpass.coefficients();
    std::printf("%d %.17g %llu %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %llu %llu %llu\n",
                valid ? 1 : 0, lowpass.y1(),
                static_cast<unsigned long long>(lowpass.outputCounter()), c.b0, c.b1, c.b2, c.a1,
                c.a2, lowpass.x1(), lowpass.x2(), lowpass.y2(),
                static_cast<unsigned long long>(lowpass.settleCount()),
                static_cast<unsigned long long>(lowpass.outputPeriod()),
                static_cast<unsigned long long>(lowpass.interval()));
  }
  return 0;
}
