// The refusal of a runaway loop (a constant condition: unrolled until the
// unroll limit) on its own, next to the same loop inside an unrolled while
// and inside an unrolled for of 1000 copies, in the same run. Each
// compilation runs in a child process of its own, so that its peak resident
// memory is its own: the child's CPU time and peak are counters of the run.
// Prints the median wall time, CPU time and peak per program, each nested
// case's ratio of CPU time and of peak to the single loop's, and last the
// largest of those ratios, which stays a small number while the loops around
// a refused loop make no further copy.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "korl/driver/awg_compiler.hpp"
#include "run_with_reporter.hpp"

namespace {

const std::string kRunaway = "while (2 == 2) {\n  x = x + 1;\n}\n";

struct Program {
  const char* name;
  std::string text;
};

const std::vector<Program>& programs() {
  static const std::vector<Program> all{
      {"single", "var x = 0;\n" + kRunaway},
      {"insideWhile", "var x = 0;\nwhile (1 == 1) {\n" + kRunaway + "}\n"},
      {"insideFor", "var x = 0;\nfor (cvar i = 0; i < 1000; i++) {\n" + kRunaway + "}\n"},
  };
  return all;
}

// The child's work: 0 when the program was refused for the unroll limit.
int refusedForItsLength(const std::string& text) {
  try {
    qvn::korl::AWGCompilerConfig config;
    config.deviceType = qvn::korl::AwgDeviceType::plxli;
    config.baseAddress = 0xD0000000;
    qvn::korl::AWGCompiler compiler(config);
    try {
      compiler.compileString(text);
    } catch (const std::exception&) {
      return compiler.messages().find("too many iterations to unroll") == std::string::npos;
    }
  } catch (...) {
  }
  return 1;
}

double millis(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
}

void compileInChild(benchmark::State& state, const Program& program) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) ::_exit(refusedForItsLength(program.text));
    int status = 0;
    rusage usage{};
    if (child < 0 || ::wait4(child, &status, 0, &usage) != child) {
      state.SkipWithError("the child process could not be run");
      break;
    }
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the program was not refused for the unroll limit");
      break;
    }
    state.counters["childCpuMs"] = millis(usage.ru_utime) + millis(usage.ru_stime);
    state.counters["peakMB"] = static_cast<double>(usage.ru_maxrss) / 1024;
  }
}

class RefusalReporter : public MedianReporter {
 private:
  void summarize() override {
    const std::string single = programs().front().name;
    double largest = 0;
    for (const Program& program : programs()) {
      std::printf("%s: %.1f ms, %.1f ms CPU, peak %.1f MB (medians)\n", program.name,
                  realTime(program.name), median(program.name, "childCpuMs"),
                  median(program.name, "peakMB"));
    }
    for (const Program& program : programs()) {
      if (program.name == single) continue;
      // CPU time: wall time on the shared build machines measures their load.
      const double time = median(program.name, "childCpuMs") / median(single, "childCpuMs");
      const double peak = median(program.name, "peakMB") / median(single, "peakMB");
      printRatio(std::string(program.name) + " to " + single + ", CPU time", time);
      printRatio(std::string(program.name) + " to " + single + ", peak memory", peak);
      largest = std::max({largest, time, peak});
    }
    printRatio("nested to single runaway loop, largest of CPU times and peaks", largest);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const Program& program : programs()) {
    benchmark::RegisterBenchmark(program.name, compileInChild, program)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(5);
  }
  RefusalReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
