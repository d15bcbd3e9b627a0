#pragma once

// The raw loopback bandwidth that the streaming benchmarks are measured
// against: a plain socket pair that moves bytes in the server's write size
// into a session's read buffer, and a reporter that prints each streaming
// run's bytes per second as a multiple of it.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "run_with_reporter.hpp"

namespace qvn::bench {

// Bytes moved per iteration: 16 MiB.
constexpr std::uint64_t kLoopbackBytesPerIteration = 16u << 20;

// Registered by each program as rawLoopback.
void rawLoopback(benchmark::State& state);

// Adds to each run of the measured benchmark its bytes per second as a
// multiple of the raw loopback bandwidth of the same run kind, and prints
// both, with its "samples/s" counter, under the label.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::string measured, std::string label)
      : measured_(std::move(measured)), label_(std::move(label)) {}
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  struct Summary {
    double bytesPerSecond;
    double samplesPerSecond;
    double ratio;
  };
  std::string measured_;
  std::string label_;
  std::map<std::string, double> raw_;
  std::vector<Summary> summary_;
};

}  // namespace qvn::bench
