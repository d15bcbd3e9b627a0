// Saving node data as a MAT file: a node of 1,000,000 demodulator samples and
// a node of 100 two-channel scope shots of 16,384 int16 samples per channel.
// bench/save_mat_scipy.py runs this program and times scipy.io.savemat of the
// same columns in the same run, and prints the ratio of the medians.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include <boost/filesystem.hpp>

#include "nodedata/qv_data.hpp"
#include "save/mat/mat_file.hpp"

namespace {

constexpr std::size_t kDemodSamples = 1000000;
constexpr std::size_t kShots = 100;
constexpr std::uint32_t kScopeSamples = 16384;

std::shared_ptr<qvn::QvNode> demodulatorNode() {
  std::mt19937_64 random(1);
  std::normal_distribution<double> normal;
  qvn::qvDataChunk<qvn::CoreDemodSample> chunk;
  chunk.samples.resize(kDemodSamples);
  for (std::size_t i = 0; i < kDemodSamples; ++i) {
    qvn::CoreDemodSample& s = chunk.samples[i];
    s.timestamp = 1000 + 8 * i;
    s.x = normal(random);
    s.y = normal(random);
    s.frequency = normal(random);
    s.phase = normal(random);
    s.dio = static_cast<std::uint32_t>(i);
    s.auxin0 = normal(random);
    s.auxin1 = normal(random);
  }
  return std::make_shared<qvn::qvData<qvn::CoreDemodSample>>(true, chunk);
}

std::shared_ptr<qvn::QvNode> scopeNode() {
  std::mt19937 random(2);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  auto node = std::make_shared<qvn::qvData<qvn::CoreScopeWave>>(true);
  node->setMultiChunk(false);
  auto chunk = std::make_shared<qvn::qvDataChunk<qvn::CoreScopeWave>>();
  for (std::size_t k = 0; k < kShots; ++k) {
    qvn::CoreScopeWave wave;
    wave.timestamp = 1000 * k;
    wave.enabledchannels = 2;
    wave.samplecount = kScopeSamples;
    wave.totalsamples = kScopeSamples;
    for (std::uint32_t i = 0; i < 2 * kScopeSamples; ++i) {
      wave.int16Samples.push_back(static_cast<std::int16_t>(sample(random)));
    }
    chunk->samples.push_back(std::move(wave));
  }
  node->chunks().push_back(chunk);
  return node;
}

boost::filesystem::path outputFolder() {
  static const boost::filesystem::path folder =
      boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("bench_save_mat_%%%%%%%%");
  return folder;
}

void save(benchmark::State& state, const char* path, const std::shared_ptr<qvn::QvNode>& node) {
  qvn::MATFile file(outputFolder().string(), "bench", 0, 0);
  const qvn::MATFile::NodeMap data{{path, node}};
  for (auto _ : state) {
    file.save(data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(file.bytesWritten()));
}

void saveDemodulator(benchmark::State& state) {
  static const auto node = demodulatorNode();
  save(state, "/dev1/demods/0/sample", node);
}

void saveScope(benchmark::State& state) {
  static const auto node = scopeNode();
  save(state, "/dev1/scopes/0/wave", node);
}

BENCHMARK(saveDemodulator)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(saveScope)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  boost::filesystem::remove_all(outputFolder());
  return 0;
}
