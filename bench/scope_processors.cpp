// Two-channel int16 scope segments of 16384 samples through the moving
// average (weight 10, trigger a quarter sample off, linear resampling) and
// the FFT processor (Hann window, weight 10), each segment copied into the
// processor's wave first as the record assembly does, next to a memcpy of
// the same bytes.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "modules/scope/moving_average_scope_processor.hpp"
#include "modules/scope/real_fft_scope_processor.hpp"
#include "run_with_reporter.hpp"

namespace {

constexpr std::size_t kSamples = 16384;
constexpr double kTimeBase = 1.0 / 1024;

// Builds one segment whose samples lie 4 ticks apart, the first at 1000 and the end at 1000 + 4 *
// 16384 = 66536. The trigger at 1001 falls a quarter of the way from the first sample to the
// second at 1004, so it coincides with no sample.
qvn::CoreScopeWave shot() {
  qvn::CoreScopeWave wave(kTimeBase);
  wave.dt = 4 * kTimeBase;
  wave.enabledchannels = 2;
  wave.channelenable = {1, 1, 0, 0};
  wave.channeloffset = {0.0, 0.0, 0.0, 0.0};
  wave.totalsamples = kSamples;
  wave.samplecount = kSamples;
  wave.blockmarker = 1;
  wave.firstsampletimestamp = 1000;
  wave.timestamp = 1000 + 4 * kSamples;
  wave.triggertimestamp = 1001;
  // Two enabled channels need 2 * 16384 = 32768 values. An amplitude of 20000 stays within int16,
  // whose limit is 32767.
  for (std::size_t i = 0; i < 2 * kSamples; ++i) {
    wave.int16Samples.push_back(
        static_cast<std::int16_t>(20000 * std::sin(0.01 * static_cast<double>(i))));
  }
  return wave;
}

template <class Processor>
void throughProcessor(benchmark::State& state) {
  // The processor is given the address of settings, so settings is declared first and outlives it.
  qvn::ScopeSettings settings;
  settings.averagerWeight = 10;
  settings.fftWindow = 1;
  settings.historylength = 10;
  auto node = std::make_shared<qvn::detail::ScopeNode>(true);
  Processor processor(&settings, node, std::make_shared<qvn::ChunkNameGenerator>(),
                      std::make_shared<qvn::TimeTracker>());
  const qvn::CoreScopeWave source = shot();
  for (auto _ : state) {
    qvn::detail::ScopeChunkPtr segment = processor.beginSegment(source);
    qvn::CoreScopeWave& wave = segment->samples.back();
    // memcpy does not grow a vector, so the wave needs its full size first; 32768 values of 2
    // bytes make 65536 bytes per segment.
    wave.int16Samples.resize(source.int16Samples.size());
    std::memcpy(wave.int16Samples.data(), source.int16Samples.data(),
                source.int16Samples.size() * sizeof(std::int16_t));
    processor.processSegment(segment);
    // The result is reached through the node, not the segment, and its address is handed over so
    // that the compiler takes it as used.
    benchmark::DoNotOptimize(node->lastChunk().samples.back().floatSamples.data());
  }
}

void copyOnly(benchmark::State& state) {
  const qvn::CoreScopeWave source = shot();
  std::vector<std::int16_t> target(source.int16Samples.size());
  for (auto _ : state) {
    std::memcpy(target.data(), source.int16Samples.data(), target.size() * sizeof(std::int16_t));
    benchmark::DoNotOptimize(target.data());
    // Nothing reads target, so without this barrier the compiler could treat the copies as dead
    // and drop them.
    benchmark::ClobberMemory();
  }
}

void movingAverage(benchmark::State& state) {
  throughProcessor<qvn::detail::MovingAverageScopeProcessor>(state);
}
void realFft(benchmark::State& state) {
  throughProcessor<qvn::detail::RealFftScopeProcessor>(state);
}

// The function names become the benchmark names that summarize looks up as strings, so a rename
// must be made in both places. The unit matches the us in its printout.
BENCHMARK(copyOnly)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(movingAverage)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(realFft)->Unit(benchmark::kMicrosecond)->Repetitions(5);

class RatioReporter : public MedianReporter {
  void summarize() override {
    const double copy = cpuTime("copyOnly");
    const double average = cpuTime("movingAverage");
    const double fft = cpuTime("realFft");
    std::printf("2 x 16384 int16 per segment: memcpy %.2f us, mode 1 %.2f us, mode 3 %.2f us (CPU)\n",
                copy, average, fft);
    printRatio("mode 1 to memcpy", average / copy);
    printRatio("mode 3 to memcpy", fft / copy);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
