#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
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

// Prints each named run (function/args) as a multiple of the baseline run,
// from the medians of the repetitions: real time, or CPU time where the
// shared build machines would blur it.
class RatioToBaselineReporter : public benchmark::ConsoleReporter {
 public:
  RatioToBaselineReporter(std::string baseline, std::vector<std::string> names, bool cpuTime)
      : baseline_(std::move(baseline)), names_(std::move(names)), cpuTime_(cpuTime) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        const std::string& args = run.run_name.args;
        times_[run.run_name.function_name + (args.empty() ? "" : "/" + args)] =
            cpuTime_ ? run.GetAdjustedCPUTime() : run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double base = times_[baseline_];
    for (const std::string& name : names_) {
      std::printf("%-20s %9.1f us, %6.1fx the %s of %.1f us\n", name.c_str(), times_[name],
                  times_[name] / base, baseline_.c_str(), base);
    }
  }

 private:
  std::string baseline_;
  std::vector<std::string> names_;
  bool cpuTime_;
  std::map<std::string, double> times_;
};
