// Saving node data as HDF5 through HDF5Saver::save: a streamed node of
// 1,000,000 demodulator samples and one of 100 two-channel int16 scope shots.
// A repetition is an untimed save and then three timed ones, each into a new
// file (the files of earlier saves are removed outside the timed region).
// The files go below $QVN_BENCH_FOLDER when it is set, else below a new
// temporary folder.
//
// bench/save_hdf5_h5py.py compares this with h5py writing the same columns
// with the same chunking: it sets QVN_BENCH_TURNS to "<read fd>,<write fd>"
// of two pipes, and this program then hands over at the start and at the end
// of every repetition (writes a byte) and goes on when the script has written
// a byte back, so that the two take turns, one repetition at a time.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "save/hdf5/hdf5_saver.hpp"
#include "save_nodes.hpp"

namespace {

boost::filesystem::path outputFolder() {
  static const boost::filesystem::path folder = [] {
    const char* given = std::getenv("QVN_BENCH_FOLDER");
    const boost::filesystem::path parent =
        given != nullptr ? boost::filesystem::path(given) : boost::filesystem::temp_directory_path();
    return parent / boost::filesystem::unique_path("bench_save_hdf5_%%%%%%%%");
  }();
  return folder;
}

void takeTurn() {
  static const int* const fds = [] {
    static int pair[2] = {-1, -1};
    const char* turns = std::getenv("QVN_BENCH_TURNS");
    if (turns != nullptr && std::sscanf(turns, "%d,%d", &pair[0], &pair[1]) != 2) {
      std::fprintf(stderr, "QVN_BENCH_TURNS '%s' is not '<read fd>,<write fd>'\n", turns);
      std::exit(2);
    }
    return pair;
  }();
  if (fds[0] < 0) {
    return;
  }
  char byte = 't';
  if (::write(fds[1], &byte, 1) != 1 || ::read(fds[0], &byte, 1) != 1) {
    std::perror("QVN_BENCH_TURNS");
    std::exit(2);
  }
}

qvn::HDF5Saver makeSaver(std::uint64_t index) {
  return qvn::HDF5Saver(outputFolder().string(), "bench", index, "bench", qvn::DeviceType(), 0,
                        false, 0);
}

void save(benchmark::State& state, const char* path, const std::shared_ptr<qvn::QvNode>& node) {
  const qvn::HDF5Saver::NodeMap data{{path, node}};
  takeTurn();
  std::uint64_t index = 0;
  makeSaver(index++).save(data);
  boost::filesystem::remove_all(outputFolder());
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    qvn::HDF5Saver saver = makeSaver(index++);
    saver.save(data);
    state.PauseTiming();
    bytes += saver.folderSize();
    boost::filesystem::remove_all(outputFolder());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  takeTurn();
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
