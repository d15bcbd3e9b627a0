// Saving node data as a MAT file: a node of 1,000,000 demodulator samples and
// a node of 100 two-channel scope shots of 16,384 int16 samples per channel.
// Every save writes a new numbered file, as the save engine does; the file is
// removed outside the timed region.
//
// bench/save_mat_scipy.py compares it with scipy.io.savemat of the same
// columns, taking turns through `bench_save_mat --steps FOLDER` (see
// save_turns.hpp).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "save/mat/mat_file.hpp"
#include "save_nodes.hpp"
#include "save_turns.hpp"
#include "temp_folder.hpp"

namespace {

using qvn::bench::demodulatorNode;
using qvn::bench::scopeNode;

const qvn::MATFile::NodeMap& demodulatorData() {
  static const qvn::MATFile::NodeMap data{{"/dev1/demods/0/sample", demodulatorNode()}};
  return data;
}

const qvn::MATFile::NodeMap& scopeData() {
  static const qvn::MATFile::NodeMap data{{"/dev1/scopes/0/wave", scopeNode()}};
  return data;
}

void save(benchmark::State& state, const qvn::MATFile::NodeMap& data) {
  const boost::filesystem::path folder = makeBenchFolder("bench_save_mat_%%%%%%%%");
  qvn::MATFile file(folder.string(), "bench", 0, 0);
  for (auto _ : state) {
    const std::string path = file.filePath();
    file.save(data);
    state.PauseTiming();
    boost::filesystem::remove(path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(file.bytesWritten()));
  boost::filesystem::remove_all(folder);
}

void saveDemodulator(benchmark::State& state) { save(state, demodulatorData()); }

void saveScope(benchmark::State& state) { save(state, scopeData()); }

BENCHMARK(saveDemodulator)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(saveScope)->Unit(benchmark::kMillisecond)->UseRealTime();

qvn::bench::SaveSteps saveSteps(const std::string& folder) {
  auto file = std::make_shared<qvn::MATFile>(folder, "bench", 0, 0);
  return [file](const std::string& node) {
    const qvn::MATFile::NodeMap& data = qvn::bench::pickNode(node, demodulatorData, scopeData);
    return qvn::bench::SaveStep{file->filePath(), [file, &data] { file->save(data); }};
  };
}

}  // namespace

int main(int argc, char** argv) { return qvn::bench::saveBenchMain(argc, argv, saveSteps); }
