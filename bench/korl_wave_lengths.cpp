// Korl programs that make one waveform of 4 Mi and of 16 Mi samples with a
// waveform builtin and play it, compiled for a PLXLI core into an ELF image
// (counted, not kept). Prints the median CPU times (five repetitions) and
// T(16 Mi)/T(4 Mi) per builtin; the last line holds the largest of them,
// which stays near 4 while the builtins are linear in the length.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>

#include "korl/common/awg_compiler_config.hpp"
#include "korl/driver/awg_compiler.hpp"
#include "run_with_reporter.hpp"

namespace {

constexpr long kShort = 1L << 22;
constexpr long kLong = 1L << 24;

struct Builtin {
  const char* name;
  // The program with N for the length.
  const char* program;
};

constexpr Builtin kBuiltins[] = {
    {"zeros", "wave w = zeros(N);"},
    {"sine", "wave w = sine(N, 1.0, 0, 16);"},
    {"gauss", "wave w = gauss(N, 1.0, N / 2, N / 8);"},
    {"add", "wave w = add(zeros(N), ones(N));"},
    {"join", "wave w = join(ones(N / 2), zeros(N / 2));"},
    {"scale", "wave w = scale(ramp(N, 0, 1.0), 0.5);"},
};

// Counts the image's bytes instead of keeping them.
class CountingBuffer : public std::streambuf {
 public:
  std::size_t bytes = 0;

 protected:
  int_type overflow(int_type c) override {
    ++bytes;
    return c;
  }
  std::streamsize xsputn(const char*, std::streamsize n) override {
    bytes += static_cast<std::size_t>(n);
    return n;
  }
};

std::string programOf(const Builtin& builtin, long length) {
  std::string text = builtin.program;
  for (std::size_t at = text.find('N'); at != std::string::npos; at = text.find('N', at)) {
    text.replace(at, 1, std::to_string(length));
  }
  return text + "\nplayWave(w);\n";
}

void compileWave(benchmark::State& state, const Builtin* builtin) {
  const std::string text = programOf(*builtin, static_cast<long>(state.range(0)));
  qvn::korl::AWGCompilerConfig config;
  config.deviceType = qvn::korl::AwgDeviceType::plxli;
  for (auto _ : state) {
    qvn::korl::AWGCompiler compiler(config);
    compiler.compileString(text);
    CountingBuffer counted;
    std::ostream image(&counted);
    compiler.writeElf(image, "bench.elf");
    benchmark::DoNotOptimize(counted.bytes);
  }
}

class LengthReporter : public MedianReporter {
 private:
  void summarize() override {
    double worst = 0;
    for (const Builtin& builtin : kBuiltins) {
      const std::string name = builtin.name;
      const double shortTime = cpuTime(name + "/" + std::to_string(kShort));
      const double longTime = cpuTime(name + "/" + std::to_string(kLong));
      std::printf("%s: %.0f ms for 4 Mi samples, %.0f ms for 16 Mi (medians)\n", builtin.name,
                  shortTime, longTime);
      printRatio(name + " T(16 Mi) to T(4 Mi)", longTime / shortTime);
      worst = std::max(worst, longTime / shortTime);
    }
    printRatio("T(16 Mi) to T(4 Mi), largest of the builtins", worst);
  }
};

}  // namespace

int main(int argc, char** argv) {
  for (const Builtin& builtin : kBuiltins) {
    for (const long length : {kShort, kLong}) {
      benchmark::RegisterBenchmark(builtin.name, compileWave, &builtin)
          ->Arg(length)
          ->Unit(benchmark::kMillisecond)
          ->Iterations(1)
          ->Repetitions(5);
    }
  }
  LengthReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
