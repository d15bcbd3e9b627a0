// Compiling generated Korl programs of 10,000 and 20,000 lines for NORAX and
// PLXLI cores, next to parsing the same texts alone, in the same run. Each
// program repeats one block of every statement form the language has
// (declarations, arithmetic, if/else on vars and cvars, switch, while,
// repeat, function definitions and calls, waveforms) with its own names.
// Prints the median times (CPU, five repetitions), compile/parse for each
// size, the peak of heap bytes in use during one compile and during one
// parse of the same text, and T(20000)/T(10000) per core; the last line
// holds the larger T(20000)/T(10000), which stays near 2 while the compile
// is linear.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "korl/common/device_constants.hpp"
#include "korl/eval/compiler.hpp"
#include "korl/waves/wavetable.hpp"
#include "run_with_reporter.hpp"

namespace {

// Heap bytes in use, and their peak since the last reset.
std::atomic<std::size_t> heapInUse{0};
std::atomic<std::size_t> heapPeak{0};

void countAllocation(void* block) {
  const std::size_t now = heapInUse += malloc_usable_size(block);
  std::size_t peak = heapPeak.load();
  while (now > peak && !heapPeak.compare_exchange_weak(peak, now)) {
  }
}

// The peak of heap bytes in use while run runs, above what was in use before.
template <class Run>
double peakMegabytes(Run&& run) {
  const std::size_t before = heapInUse.load();
  heapPeak = before;
  run();
  return static_cast<double>(heapPeak.load() - before) / (1 << 20);
}

using qvn::korl::AwgDeviceType;

constexpr int kSizes[] = {10000, 20000};

// One block of the program; every name carries the block's number.
std::vector<std::string> block(int k) {
  const std::string n = std::to_string(k);
  const std::string a = "a" + n;
  const std::string c = "c" + n;
  std::vector<std::string> lines = {
      "var " + a + " = " + std::to_string(k % 100) + ";",
      "cvar " + c + " = " + std::to_string(k % 7) + ";",
      "const d" + n + " = " + std::to_string(k % 5) + ";",
      a + " = " + a + " * 3 + " + c + " - d" + n + ";",
      "if (" + a + " > 5) {",
      "  " + a + " = " + a + " - 1;",
      "} else {",
      "  " + a + " = " + a + " + 2;",
      "}",
      "if (" + c + " == 3) {",
      "  " + a + " = " + a + " << 1;",
      "} else {",
      "  " + c + " = " + c + " + 1;",
      "}",
      "switch (" + a + ") {",
      "  case 1:",
      "    " + a + " = 4;",
      "  default:",
      "    " + a + " = 5;",
      "}",
      "while (" + a + " > 0) {",
      "  " + a + " = " + a + " - 1;",
      "}",
      "repeat (3) {",
      "  " + a + " = " + a + " + 1;",
      "}",
      "var f" + n + "(var x) {",
      "  return x + " + std::to_string(k % 9) + ";",
      "}",
      a + " = f" + n + "(" + a + ");",
  };
  if (k % 50 == 0) {
    lines.push_back("wave w" + n + " = sine(64, 1.0, 0, " + std::to_string(1 + k % 4) + ");");
    lines.push_back("playWave(w" + n + ");");
  }
  return lines;
}

// Whole blocks up to the size, the rest filled with cvar assignments.
std::string program(int size) {
  std::vector<std::string> lines;
  for (int k = 0;; ++k) {
    const std::vector<std::string> next = block(k);
    if (lines.size() + next.size() > static_cast<std::size_t>(size)) break;
    lines.insert(lines.end(), next.begin(), next.end());
  }
  while (lines.size() < static_cast<std::size_t>(size)) lines.push_back("c0 = c0 + 1;");
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

const std::string& programOf(int size) {
  static std::map<int, std::string> made;
  auto found = made.find(size);
  if (found == made.end()) found = made.emplace(size, program(size)).first;
  return found->second;
}

struct Target {
  explicit Target(AwgDeviceType type) : constants(qvn::korl::getDeviceConstants(type)) {
    config.deviceType = type;
  }
  qvn::korl::AWGCompilerConfig config;
  const qvn::korl::DeviceConstants constants;
};

void compileProgram(benchmark::State& state, AwgDeviceType type) {
  const Target target(type);
  const std::string& text = programOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto wavetable = std::make_shared<qvn::korl::Wavetable>(target.constants, 0, 0, L"");
    qvn::korl::Compiler compiler(target.config, target.constants, wavetable);
    auto instructions = compiler.compile(text);
    benchmark::DoNotOptimize(instructions.data());
    // A generated program that draws a message measures the wrong thing.
    if (!compiler.getMessages().empty()) {
      state.SkipWithError(compiler.getMessages().front().text.c_str());
      break;
    }
  }
  state.counters["peakMB"] = peakMegabytes([&] {
    auto wavetable = std::make_shared<qvn::korl::Wavetable>(target.constants, 0, 0, L"");
    qvn::korl::Compiler compiler(target.config, target.constants, wavetable);
    benchmark::DoNotOptimize(compiler.compile(text).data());
  });
}

void parseProgram(benchmark::State& state) {
  const Target target(AwgDeviceType::plxli);
  const std::string& text = programOf(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto wavetable = std::make_shared<qvn::korl::Wavetable>(target.constants, 0, 0, L"");
    qvn::korl::Compiler compiler(target.config, target.constants, wavetable);
    auto tree = compiler.parse(text);
    benchmark::DoNotOptimize(tree.get());
  }
  state.counters["peakMB"] = peakMegabytes([&] {
    auto wavetable = std::make_shared<qvn::korl::Wavetable>(target.constants, 0, 0, L"");
    qvn::korl::Compiler compiler(target.config, target.constants, wavetable);
    benchmark::DoNotOptimize(compiler.parse(text).get());
  });
}

class CompileReporter : public MedianReporter {
 private:
  void summarize() override {
    double worstGrowth = 0;
    for (const char* core : {"NORAX", "PLXLI"}) {
      const std::string name = std::string("compile") + core;
      for (const int size : kSizes) {
        const std::string lines = std::to_string(size);
        const double compile = cpuTime(name + "/" + lines);
        const double parse = cpuTime("parse/" + lines);
        std::printf("%s %s lines: compile %.1f ms, parse %.1f ms (medians)\n", core,
                    lines.c_str(), compile, parse);
        printRatio(std::string(core) + " compile to parse, " + lines + " lines", compile / parse);
        const double compileMB = median(name + "/" + lines, "peakMB");
        const double parseMB = median("parse/" + lines, "peakMB");
        std::printf("%s %s lines: peak heap of a compile %.1f MB, of a parse %.1f MB\n", core,
                    lines.c_str(), compileMB, parseMB);
        printRatio(std::string(core) + " compile to parse peak heap, " + lines + " lines",
                   compileMB / parseMB);
      }
      const double growth = cpuTime(name + "/20000") / cpuTime(name + "/10000");
      printRatio(std::string(core) + " compile T(20000) to T(10000)", growth);
      worstGrowth = std::max(worstGrowth, growth);
    }
    printRatio("compile T(20000) to T(10000), larger of the two cores", worstGrowth);
  }
};

}  // namespace

// Counted through malloc; kept out of line so that the compiler does not
// pair the inlined free with the allocation it sees.
__attribute__((noinline)) void* operator new(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  countAllocation(block);
  return block;
}

__attribute__((noinline)) void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  heapInUse -= malloc_usable_size(block);
  std::free(block);
}

__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

int main(int argc, char** argv) {
  for (const int size : kSizes) {
    benchmark::RegisterBenchmark("compileNORAX", compileProgram, AwgDeviceType::norax)
        ->Arg(size)->Unit(benchmark::kMillisecond)->Repetitions(5);
    benchmark::RegisterBenchmark("compilePLXLI", compileProgram, AwgDeviceType::plxli)
        ->Arg(size)->Unit(benchmark::kMillisecond)->Repetitions(5);
    benchmark::RegisterBenchmark("parse", parseProgram)
        ->Arg(size)->Unit(benchmark::kMillisecond)->Repetitions(5);
  }
  CompileReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
