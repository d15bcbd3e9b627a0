// Cost of making a NodePath, and of the illegal-character check inside it:
// the standard-library expression against the character scan that NodePath
// runs. The copy of the path text is the baseline every variant pays.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "paths/detail/node_path_check.hpp"
#include "paths/node_path.hpp"
#include "run_with_reporter.hpp"

namespace {

const std::vector<std::string>& samplePaths() {
  static const std::vector<std::string> paths = {
      "/dev1234/demods/0/sample",
      "/DEV1234/SIGOUTS/0/ENABLES/3",
      "/dev8/awgs/0/waveform/waves/12",
      "/qv/about/revision",
      "/dev1234/demods/*/rate",
      "/dev12345/scopes/0/stream/sample",
  };
  return paths;
}

template <class Work>
void runOverPaths(benchmark::State& state, Work work) {
  const auto& paths = samplePaths();
  std::size_t i = 0;
  for (auto _ : state) {
    std::string text = paths[i++ % paths.size()];
    work(text);
    benchmark::DoNotOptimize(text);
  }
}

void copyText(benchmark::State& state) {
  runOverPaths(state, [](std::string&) {});
}

void expressionCheck(benchmark::State& state) {
  runOverPaths(state, [](std::string& text) {
    benchmark::DoNotOptimize(qvn::detail::findIllegalPathPartByExpression(text));
  });
}

void scanCheck(benchmark::State& state) {
  runOverPaths(state, [](std::string& text) {
    benchmark::DoNotOptimize(qvn::detail::findIllegalPathPart(text));
  });
}

void makeNodePath(benchmark::State& state) {
  runOverPaths(state, [](std::string& text) {
    qvn::NodePath path(std::move(text));
    benchmark::DoNotOptimize(path.str().data());
  });
}

BENCHMARK(copyText)->Repetitions(5);
BENCHMARK(expressionCheck)->Repetitions(5);
BENCHMARK(scanCheck)->Repetitions(5);
BENCHMARK(makeNodePath)->Repetitions(5);

// Prints each variant's time above the text copy and as a multiple of it.
class RatioReporter : public MedianReporter {
 public:
  RatioReporter() : MedianReporter(OO_Tabular) {}

 private:
  void summarize() override {
    const double baseline = realTime("copyText");
    for (const char* name : {"expressionCheck", "scanCheck", "makeNodePath"}) {
      std::printf("%s %.1f ns above the copy\n", name, realTime(name) - baseline);
      printRatio(std::string(name) + " to the copy", realTime(name) / baseline);
    }
    printRatio("expression check / character scan, above the copy",
               (realTime("expressionCheck") - baseline) / (realTime("scanCheck") - baseline));
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
