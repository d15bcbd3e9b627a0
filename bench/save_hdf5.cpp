// Saving node data as HDF5 through HDF5Saver::save: a streamed node of
// 1,000,000 demodulator samples and one of 100 two-channel int16 scope shots,
// each save into a new file. bench/save_hdf5_h5py.py runs this program, times
// h5py writing the same columns with the same chunking in the same run and
// prints the ratio of the medians.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "save/hdf5/hdf5_saver.hpp"
#include "save_nodes.hpp"

namespace {

boost::filesystem::path outputFolder() {
  static const boost::filesystem::path folder =
      boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("bench_save_hdf5_%%%%%%%%");
  return folder;
}

void save(benchmark::State& state, const char* path, const std::shared_ptr<qvn::QvNode>& node) {
  const qvn::HDF5Saver::NodeMap data{{path, node}};
  std::uint64_t index = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    qvn::HDF5Saver saver(outputFolder().string(), "bench", index++, "bench", qvn::DeviceType(), 0,
                         false, 0);
    saver.save(data);
    state.PauseTiming();
    bytes += saver.folderSize();
    boost::filesystem::remove_all(outputFolder());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void saveDemodulator(benchmark::State& state) {
  static const auto node = qvn::bench::demodulatorNode();
  save(state, "/dev1/demods/0/sample", node);
}

void saveScope(benchmark::State& state) {
  static const auto node = qvn::bench::scopeNode();
  save(state, "/dev1/scopes/0/wave", node);
}

BENCHMARK(saveDemodulator)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(saveScope)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  boost::filesystem::remove_all(outputFolder());
  return 0;
}
