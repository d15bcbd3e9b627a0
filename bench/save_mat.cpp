// Saving node data as a MAT file: a node of 1,000,000 demodulator samples and
// a node of 100 two-channel scope shots of 16,384 int16 samples per channel.
// Every save writes a new numbered file, as the save engine does; the file is
// removed outside the timed region.
//
// bench/save_mat_scipy.py compares it with scipy.io.savemat of the same
// columns: it runs this program as `bench_save_mat --steps FOLDER`, which
// reads one node name per line ("demodulator" or "scope"), saves that node
// into a new file below FOLDER and answers "<wall ns> <CPU ns> <file path>";
// the script removes the file and times SciPy's save in turn with ours, so
// that both sides see the same load.

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>

#include <boost/filesystem.hpp>

#include "save/mat/mat_file.hpp"
#include "save_nodes.hpp"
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

std::int64_t threadCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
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

// The comparison script's side: one save per line read, until the end of the
// input.
int runSteps(const std::string& folder) {
  qvn::MATFile file(folder, "bench", 0, 0);
  std::string node;
  while (std::getline(std::cin, node)) {
    const bool scope = node == "scope";
    if (!scope && node != "demodulator") {
      std::cerr << "Unknown node '" << node << "': expected 'demodulator' or 'scope'.\n";
      return 2;
    }
    const qvn::MATFile::NodeMap& data = scope ? scopeData() : demodulatorData();
    const std::string path = file.filePath();
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t cpu = threadCpuNs();
    file.save(data);
    const std::int64_t cpuNs = threadCpuNs() - cpu;
    const auto wall = std::chrono::steady_clock::now() - start;
    std::cout << std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() << ' ' << cpuNs
              << ' ' << path << std::endl;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--steps") == 0) {
    try {
      return runSteps(argv[2]);
    } catch (const std::exception& e) {
      std::cerr << e.what() << '\n';
      return 1;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
