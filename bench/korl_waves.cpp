// Waveform builtins on 2^20 samples: sine and gauss computed, then two such
// waves added, multiplied, interleaved and joined. bench/korl_waves_numpy.py
// runs this program and times NumPy on the same math in the same run.

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "korl/waves/waveform_generator.hpp"

namespace {

using qvn::korl::Value;
using qvn::korl::WaveformGenerator;

constexpr std::uint32_t kSamples = 1u << 20;

// One generator holding a sine "a" and a gauss "b" of kSamples each.
struct Waves {
  // Runs after every member initializer, so the argument lists declared below the generator are
  // already filled here. The names "a" and "b" must match those in both.
  Waves() {
    wavetable->newWaveform("a", generator.sine(sineArgs), "sine", sineArgs);
    wavetable->newWaveform("b", generator.gauss(gaussArgs), "gauss", gaussArgs);
  }
  const qvn::korl::DeviceConstants constants =
      qvn::korl::getDeviceConstants(qvn::korl::AwgDeviceType::norax);
  // Members initialize in declaration order: the table needs constants, and the generator needs
  // the table.
  std::shared_ptr<qvn::korl::Wavetable> wavetable =
      std::make_shared<qvn::korl::Wavetable>(constants, 0, 0, L"");
  WaveformGenerator generator{wavetable, [](const std::string&) {}};
  const std::vector<Value> sineArgs{Value(kSamples), Value(0.5), Value(0.25), Value(1000.0)};
  // The divisors are doubles, so these arguments are the floating-point values 524288.0 and
  // 131072.0.
  const std::vector<Value> gaussArgs{Value(kSamples), Value(0.9), Value(kSamples / 2.0),
                                     Value(kSamples / 8.0)};
  const std::vector<Value> both{Value("a"), Value("b")};
};

// Built on the first call and shared by all the benchmarks. Each wrapper below calls it for its
// arguments before the timed loop starts, so making the two waves is not measured.
Waves& waves() {
  static Waves made;
  return made;
}

// The builtin is a template argument, fixed at compile time for each benchmark. The signal dies at
// the end of each iteration, so releasing its samples is timed along with computing them.
template <qvn::korl::Signal (WaveformGenerator::*builtin)(const std::vector<Value>&)>
void run(benchmark::State& state, const std::vector<Value>& args) {
  WaveformGenerator& generator = waves().generator;
  for (auto _ : state) {
    const auto signal = (generator.*builtin)(args);
    benchmark::DoNotOptimize(signal.samples.data());
  }
}

void sine(benchmark::State& state) { run<&WaveformGenerator::sine>(state, waves().sineArgs); }
void gauss(benchmark::State& state) { run<&WaveformGenerator::gauss>(state, waves().gaussArgs); }
// From here on the arguments are wave names rather than numbers. Results are never added to the
// table, so each iteration works on the same two inputs.
void add(benchmark::State& state) { run<&WaveformGenerator::add>(state, waves().both); }
void multiply(benchmark::State& state) { run<&WaveformGenerator::multiply>(state, waves().both); }
void interleave(benchmark::State& state) {
  run<&WaveformGenerator::interleave>(state, waves().both);
}
void join(benchmark::State& state) { run<&WaveformGenerator::join>(state, waves().both); }

BENCHMARK(sine)->Unit(benchmark::kMillisecond);
BENCHMARK(gauss)->Unit(benchmark::kMillisecond);
BENCHMARK(add)->Unit(benchmark::kMillisecond);
BENCHMARK(multiply)->Unit(benchmark::kMillisecond);
BENCHMARK(interleave)->Unit(benchmark::kMillisecond);
BENCHMARK(join)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
