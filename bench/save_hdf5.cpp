// Saving node data as HDF5 through HDF5Saver::save: a streamed node of
// 1,000,000 demodulator samples and one of 100 two-channel int16 scope shots.
// A repetition is an untimed save and then three timed ones, each into a new
// save folder (the folders of earlier saves are removed outside the timed
// region).
//
// bench/save_hdf5_h5py.py compares this with h5py writing the same columns
// with the same chunking, taking turns through `bench_save_hdf5 --steps
// FOLDER` (see save_turns.hpp).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "save/base/save_naming.hpp"
#include "save/hdf5/hdf5_saver.hpp"
#include "save_nodes.hpp"
#include "save_turns.hpp"

namespace {

const boost::filesystem::path& outputFolder() {
  static const boost::filesystem::path folder =
      boost::filesystem::temp_directory_path() /
      boost::filesystem::unique_path("bench_save_hdf5_%%%%%%%%");
  return folder;
}

const qvn::HDF5Saver::NodeMap& demodulatorData() {
  static const qvn::HDF5Saver::NodeMap data{{"/dev1/demods/0/sample", qvn::bench::demodulatorNode()}};
  return data;
}

const qvn::HDF5Saver::NodeMap& scopeData() {
  static const qvn::HDF5Saver::NodeMap data{{"/dev1/scopes/0/wave", qvn::bench::scopeNode()}};
  return data;
}

qvn::HDF5Saver makeSaver(const std::string& folder, std::uint64_t index) {
  return qvn::HDF5Saver(folder, "bench", index, "bench", qvn::DeviceType(), 0, false, 0);
}

void save(benchmark::State& state, const qvn::HDF5Saver::NodeMap& data) {
  const std::string folder = outputFolder().string();
  std::uint64_t index = 0;
  makeSaver(folder, index++).save(data);
  boost::filesystem::remove_all(outputFolder());
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    qvn::HDF5Saver saver = makeSaver(folder, index++);
    saver.save(data);
    state.PauseTiming();
    bytes += saver.folderSize();
    boost::filesystem::remove_all(outputFolder());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void saveDemodulator(benchmark::State& state) { save(state, demodulatorData()); }

void saveScope(benchmark::State& state) { save(state, scopeData()); }

BENCHMARK(saveDemodulator)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(saveScope)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

qvn::bench::SaveSteps saveSteps(const std::string& folder) {
  auto index = std::make_shared<std::uint64_t>(0);
  return [folder, index](const std::string& node) {
    const qvn::HDF5Saver::NodeMap& data = qvn::bench::pickNode(node, demodulatorData, scopeData);
    const std::uint64_t at = (*index)++;
    // The saver writes into a folder of its own per index; the script removes that folder.
    return qvn::bench::SaveStep{
        (boost::filesystem::path(folder) / qvn::makeIndexedName("bench", at)).string(),
        [folder, at, &data] { makeSaver(folder, at).save(data); }};
  };
}

}  // namespace

int main(int argc, char** argv) {
  const int status = qvn::bench::saveBenchMain(argc, argv, saveSteps);
  boost::filesystem::remove_all(outputFolder());
  return status;
}
