#pragma once

// The raw loopback bandwidth that the streaming benchmarks are measured
// against: a plain socket pair that moves bytes in the server's write size
// into a session's read buffer, and a reporter that prints each streaming
// run's bytes per second as a multiple of it.

#include <cstdint>
#include <string>
#include <utility>

#include "run_with_reporter.hpp"

namespace qvn::bench {

// Bytes moved per iteration: 16 MiB.
constexpr std::uint64_t kLoopbackBytesPerIteration = 16u << 20;

// Registered by each program as rawLoopback.
void rawLoopback(benchmark::State& state);

// Prints the measured benchmark's bytes per second, from the medians of all
// repetitions, with its "samples/s" counter, and as a fraction of the raw
// loopback bandwidth, under the label.
class RatioReporter : public MedianReporter {
 public:
  RatioReporter(std::string measured, std::string label)
      : measured_(std::move(measured)), label_(std::move(label)) {}

 private:
  void summarize() override;

  std::string measured_;
  std::string label_;
};

}  // namespace qvn::bench
