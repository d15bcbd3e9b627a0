// The refusal of a runaway loop (unrolled until the unroll limit) on its
// own, next to programs with more of them in the same run: inside an
// unrolled while and an unrolled for of 1000 copies, in the eight cases of a
// switch, four side by side, in a function called eight times, and, measured
// against one loop whose compile-time counter runs away, such a loop in a
// function called in a loop, in the eight cases of a switch and forty of
// them one after another, eight counters that the bodies of while loops
// move against one of them, and eight counters that the bodies read (so that
// every copy is unrolled) against one of them. Each
// compilation runs in a child process of its own, so that its peak resident
// memory is its own: the child's CPU time and peak are counters of the run.
// Prints the median wall time, CPU time and peak per program, each program's
// ratio of CPU time and of peak to its single loop's, and last the largest
// ratio of each, which stay small while neither the loops around a refused
// loop nor each further refused loop costs what the first one did.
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

std::string repeated(const std::string& text, int times) {
  std::string all;
  for (int i = 0; i < times; ++i) all += text;
  return all;
}

const std::string kCounter = "for (cvar k = 0; k >= 0; k++) {\n  setUserReg(1, x);\n}\n";

std::string switchOf(const std::string& loop, int cases) {
  std::string text = "var x = 0;\nvar s = 0;\nwhile (1 == 1) {\nswitch (s) {\n";
  for (int i = 0; i < cases; ++i) text += "case " + std::to_string(i) + ":\n" + loop;
  return text + "}\n}\n";
}

// A counter the body moves; its copies are unrolled one by one.
std::string whileCounter(int i) {
  const std::string c = "c" + std::to_string(i);
  return "cvar " + c + " = 0;\nwhile (" + c + " >= 0) {\n  setUserReg(1, x);\n  " + c + " = " + c +
         " + 1;\n}\n";
}

std::string fortyCounters() {
  std::string text = "var x = 0;\n";
  for (int i = 0; i < 40; ++i) {
    const std::string k = "k" + std::to_string(i);
    text += "for (cvar " + k + " = 0; " + k + " >= 0; " + k + "++) {\n  setUserReg(1, x);\n}\n";
  }
  return text;
}

// Counters the bodies read: each copy differs from the one before.
std::string readingCounters(int loops) {
  std::string text = "var x = 0;\n";
  for (int i = 0; i < loops; ++i) {
    const std::string k = "k" + std::to_string(i);
    text += "for (cvar " + k + " = 0; " + k + " >= 0; " + k + "++) {\n  setUserReg(1, x + " + k +
            ");\n}\n";
  }
  return text;
}

std::string eightWhileCounters() {
  std::string text = "var x = 0;\n";
  for (int i = 0; i < 8; ++i) text += whileCounter(i);
  return text;
}

struct Program {
  const char* name;
  std::string text;
  // The one runaway loop this program is measured against; null for such a
  // loop itself.
  const char* baseline;
};

const char* const kSingle = "single";
const char* const kSingleCounter = "singleCounter";
const char* const kSingleWhileCounter = "singleWhileCounter";
const char* const kSingleReadingCounter = "singleReadingCounter";

const std::vector<Program>& programs() {
  static const std::vector<Program> all{
      {kSingle, "var x = 0;\n" + kRunaway, nullptr},
      // Its copies move k: nothing but the limit tells it runs away.
      {kSingleCounter, "var x = 0;\n" + kCounter, nullptr},
      {"insideWhile", "var x = 0;\nwhile (1 == 1) {\n" + kRunaway + "}\n", kSingle},
      {"insideFor", "var x = 0;\nfor (cvar i = 0; i < 1000; i++) {\n" + kRunaway + "}\n", kSingle},
      {"switchOfEight", switchOf(kRunaway, 8), kSingle},
      {"fourSiblings", "var x = 0;\nwhile (1 == 1) {\n" + repeated(kRunaway, 4) + "}\n", kSingle},
      {"functionCalledEight", "var x = 0;\nvoid f() {\n" + kRunaway + "}\n" + repeated("f();\n", 8),
       kSingle},
      {"counterInFunction",
       "var x = 0;\nvoid g() {\n  for (cvar k = 0; k >= 0; k++) {\n    setUserReg(1, x);\n  }\n}\n"
       "for (var i = 0; i < 8; i++) {\n  g();\n}\n",
       kSingleCounter},
      {"switchOfEightCounters", switchOf(kCounter, 8), kSingleCounter},
      {"fortyCounters", fortyCounters(), kSingleCounter},
      {kSingleWhileCounter, "var x = 0;\n" + whileCounter(0), nullptr},
      {"eightWhileCounters", eightWhileCounters(), kSingleWhileCounter},
      {kSingleReadingCounter, readingCounters(1), nullptr},
      {"eightReadingCounters", readingCounters(8), kSingleReadingCounter},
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
    double slowest = 0;
    double largest = 0;
    for (const Program& program : programs()) {
      std::printf("%s: %.1f ms, %.1f ms CPU, peak %.1f MB (medians)\n", program.name,
                  realTime(program.name), median(program.name, "childCpuMs"),
                  median(program.name, "peakMB"));
    }
    for (const Program& program : programs()) {
      if (!program.baseline) continue;
      const char* const single = program.baseline;
      // CPU time: wall time on the shared build machines measures their load.
      const double time = median(program.name, "childCpuMs") / median(single, "childCpuMs");
      const double peak = median(program.name, "peakMB") / median(single, "peakMB");
      printRatio(std::string(program.name) + " to " + single + ", CPU time", time);
      printRatio(std::string(program.name) + " to " + single + ", peak memory", peak);
      slowest = std::max(slowest, time);
      largest = std::max(largest, peak);
    }
    std::printf("more runaway loops to one, largest ratio of medians: CPU time %.3f, peak %.3f\n",
                slowest, largest);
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
