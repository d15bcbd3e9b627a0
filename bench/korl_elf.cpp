// An ELF image of 16000 waveforms of 1 KiB and a program of 32768 words,
// built and written into memory by ElfWriter, next to a memcpy of the same
// bytes, in the same run. The last line prints how many times longer the
// writer takes (the medians of five repetitions, CPU time).

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

#include "korl/common/device_constants.hpp"
#include "korl/elf/elf_writer.hpp"
#include "run_with_reporter.hpp"

namespace {

constexpr std::size_t kWaveforms = 16000;
constexpr std::size_t kSamples = 512;  // 1 KiB of sample words
constexpr std::size_t kWords = 32768;

const std::vector<std::shared_ptr<qvn::korl::Waveform>>& waveforms() {
  static const auto made = [] {
    static const auto constants = qvn::korl::getDeviceConstants(qvn::korl::AwgDeviceType::plxli);
    std::vector<std::shared_ptr<qvn::korl::Waveform>> all;
    for (std::size_t w = 0; w < kWaveforms; ++w) {
      auto wave = std::make_shared<qvn::korl::Waveform>("w" + std::to_string(w), 2, constants);
      std::vector<double> samples(kSamples);
      for (std::size_t i = 0; i < kSamples; ++i) samples[i] = std::sin(0.01 * (i + w));
      wave->signal = qvn::korl::Signal(samples, 1);
      wave->address = static_cast<std::uint32_t>(w * 2 * kSamples);
      all.push_back(std::move(wave));
    }
    return all;
  }();
  return made;
}

const std::vector<std::uint32_t> kProgram(kWords, 0x12345678);

void elfWriter(benchmark::State& state) {
  const auto& all = waveforms();
  std::size_t bytes = 0;
  for (auto _ : state) {
    qvn::korl::ElfWriter elf(2);
    elf.setTextAddress(0x80000000u);
    for (const auto& wave : all) elf.addWaveform(wave, 0, false, 0);
    elf.addTextSection(kProgram);
    std::ostringstream out;
    if (!elf.write(out)) state.SkipWithError("the image was not written");
    bytes = out.str().size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void plainMemcpy(benchmark::State& state) {
  const std::size_t size = kWaveforms * 2 * kSamples + 4 * kWords;
  const std::vector<char> source(size, 1);
  for (auto _ : state) {
    std::vector<char> target(size);
    std::memcpy(target.data(), source.data(), size);
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
}

BENCHMARK(elfWriter)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);
BENCHMARK(plainMemcpy)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  RatioToBaselineReporter reporter("plainMemcpy", {"elfWriter"}, true);
  return runWithReporter(argc, argv, reporter);
}
