// Saving node data as a MAT file: a node of 1,000,000 demodulator samples and
// a node of 100 two-channel scope shots of 16,384 int16 samples per channel.
// bench/save_mat_scipy.py runs this program and times scipy.io.savemat of the
// same columns in the same run, and prints the ratio of the medians.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "save/mat/mat_file.hpp"
#include "save_nodes.hpp"

namespace {

using qvn::bench::demodulatorNode;
using qvn::bench::scopeNode;

boost::filesystem::path outputFolder() {
  static const boost::filesystem::path folder =
      boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("bench_save_mat_%%%%%%%%");
  return folder;
}

// Every save overwrites one file, as the SciPy side does: a new file per
// iteration would pile up gigabytes of dirty pages that only this side waits
// for.
void save(benchmark::State& state, const char* path, const std::shared_ptr<qvn::QvNode>& node) {
  const qvn::MATFile::NodeMap data{{path, node}};
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    qvn::MATFile file(outputFolder().string(), "bench", 0, 0);
    file.save(data);
    bytes += file.bytesWritten();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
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
