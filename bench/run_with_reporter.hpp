#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// The main of a benchmark program whose reporter prints ratios to a
// baseline measured in the same run.
inline int runWithReporter(int argc, char** argv, benchmark::BenchmarkReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

// A console reporter that also keeps each benchmark's CPU time per
// iteration, by function name: the median when repetitions are asked for,
// else the single run. CPU time, because the build machines are shared.
// Subclasses print their ratios in summarize(), after the table.
class MedianCpuReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.aggregate_name.empty() || run.aggregate_name == "median") {
        cpuTimes_[run.run_name.function_name] = run.GetAdjustedCPUTime();
        realTimes_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    summarize();
  }

 protected:
  virtual void summarize() = 0;
  // In the benchmark's time unit.
  double cpuTime(const std::string& function) { return cpuTimes_[function]; }
  // For calls that mostly wait.
  double realTime(const std::string& function) { return realTimes_[function]; }

 private:
  std::map<std::string, double> cpuTimes_;
  std::map<std::string, double> realTimes_;
};
