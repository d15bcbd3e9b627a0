// A two-channel text waveform of 2^20 lines: parsed from its text, loaded
// from the parsed-waveform cache, and, as the baseline, its bytes read into
// memory, in the same run. The last lines print how many times longer
// parsing and loading take than reading (medians of five repetitions, real
// time).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <random>

#include <boost/filesystem.hpp>

#include "korl/waves/cached_parser.hpp"
#include "korl/waves/waveform_files.hpp"
#include "run_with_reporter.hpp"

namespace {

namespace fs = boost::filesystem;
using qvn::korl::CachedParser;
using qvn::korl::Waveform;

constexpr std::size_t kLines = 1u << 20;

// The text file and a cache holding it, made once and removed at exit.
struct Files {
  Files() {
    char name[] = "/tmp/qvn-wave-cache-bench-XXXXXX";
    folder = ::mkdtemp(name);
    text = folder / "wave.csv";
    std::ofstream out(text.string());
    std::mt19937_64 engine(1);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    out.precision(17);
    for (std::size_t k = 0; k < kLines; ++k) {
      out << value(engine) << ',' << value(engine) << '\n';
    }
    out.close();
    CachedParser cache(1u << 30, (folder / "cache").wstring());
    auto waveform = make();
    cache.parse(waveform, qvn::korl::AwgDeviceType::norax);
    key = waveform->file->key;
  }
  ~Files() {
    boost::system::error_code ignored;
    fs::remove_all(folder, ignored);
  }
  std::shared_ptr<Waveform> make() const {
    auto waveform = std::make_shared<Waveform>("wave", 0, constants);
    waveform->file = std::make_shared<Waveform::File>(Waveform::File{text.string(), 0, 1, 1, {}});
    return waveform;
  }

  const qvn::korl::DeviceConstants constants =
      qvn::korl::getDeviceConstants(qvn::korl::AwgDeviceType::norax);
  fs::path folder;
  fs::path text;
  std::vector<std::uint32_t> key;
};

const Files& files() {
  static const Files made;
  return made;
}

void parseText(benchmark::State& state) {
  for (auto _ : state) {
    auto waveform = files().make();
    qvn::korl::readCsvWaveform(waveform, qvn::korl::AwgDeviceType::norax);
    benchmark::DoNotOptimize(waveform->signal.samples.data());
  }
}

void loadFromCache(benchmark::State& state) {
  CachedParser cache(1u << 30, (files().folder / "cache").wstring());
  for (auto _ : state) {
    const auto parsed = cache.load(files().key);
    if (parsed.data.size() != 2 * kLines) state.SkipWithError("not cached");
    benchmark::DoNotOptimize(parsed.data.data());
  }
}

void readBytes(benchmark::State& state) {
  for (auto _ : state) {
    std::ifstream in(files().text.string(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    benchmark::DoNotOptimize(bytes.data());
  }
}

BENCHMARK(parseText)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);
BENCHMARK(loadFromCache)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);
BENCHMARK(readBytes)->Unit(benchmark::kMillisecond)->Repetitions(5)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  files();
  RatioToBaselineReporter reporter("readBytes", {"parseText", "loadFromCache"}, false);
  return runWithReporter(argc, argv, reporter);
}
