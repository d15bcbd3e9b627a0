#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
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

// The median of the figures; 0 for none.
inline double medianOf(std::vector<double> figures) {
  if (figures.empty()) {
    return 0;
  }
  std::sort(figures.begin(), figures.end());
  const std::size_t middle = figures.size() / 2;
  return figures.size() % 2 == 1 ? figures[middle] : (figures[middle - 1] + figures[middle]) / 2;
}

// A console reporter that keeps every repetition's real and CPU time per
// iteration (in the benchmark's time unit) and every counter, per benchmark
// ("function" or "function/arguments"), so that ratios come from the medians
// of all repetitions. Subclasses print them in summarize(), after the table.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) {
        continue;
      }
      const std::string& args = run.run_name.args;
      auto& figures = figures_[run.run_name.function_name + (args.empty() ? "" : "/" + args)];
      figures["real"].push_back(run.GetAdjustedRealTime());
      figures["cpu"].push_back(run.GetAdjustedCPUTime());
      for (const auto& [name, counter] : run.counters) {
        figures[name].push_back(counter.value);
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

  double median(const std::string& benchmark, const std::string& figure) {
    return medianOf(figures_[benchmark][figure]);
  }
  double realTime(const std::string& benchmark) { return median(benchmark, "real"); }
  // CPU time, where the build machines are shared.
  double cpuTime(const std::string& benchmark) { return median(benchmark, "cpu"); }

  // One line per ratio: the label, then the word "ratio" and the ratio last.
  static void printRatio(const std::string& label, double ratio) {
    std::printf("%s: ratio %.3f\n", label.c_str(), ratio);
  }

 private:
  std::map<std::string, std::map<std::string, std::vector<double>>> figures_;
};

// Prints each named run (function/args) as a multiple of the baseline run,
// from the medians of the repetitions: real time, or CPU time where the
// shared build machines would blur it.
class RatioToBaselineReporter : public MedianReporter {
 public:
  RatioToBaselineReporter(std::string baseline, std::vector<std::string> names, bool cpuTime)
      : baseline_(std::move(baseline)), names_(std::move(names)), cpuTime_(cpuTime) {}

 private:
  void summarize() override {
    const double base = time(baseline_);
    for (const std::string& name : names_) {
      std::printf("%s %.1f, %s %.1f (median time per iteration)\n", name.c_str(), time(name),
                  baseline_.c_str(), base);
      printRatio(name + " to " + baseline_, time(name) / base);
    }
  }
  double time(const std::string& name) { return cpuTime_ ? cpuTime(name) : realTime(name); }

  std::string baseline_;
  std::vector<std::string> names_;
  bool cpuTime_;
};
