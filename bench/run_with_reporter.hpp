#pragma once

#include <benchmark/benchmark.h>

// The main of a benchmark program whose reporter prints ratios to a
// baseline measured in the same run.
inline int runWithReporter(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
