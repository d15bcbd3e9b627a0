#pragma once

// The program side of a save comparison with a Python peer that takes turns
// with it (bench/save_turns.py): `PROGRAM --steps FOLDER` reads one node name
// per line ("demodulator" or "scope"), saves that node anew below FOLDER and
// answers "<wall ns> <process CPU ns> <path written>"; the script removes the
// path outside the timed region and saves with the peer in turn, so that both
// sides meet the same load of the machine. Without --steps the program runs
// its Google Benchmark cases.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>

namespace qvn::bench {

struct SaveStep {
  std::string path;  // the file or folder the save writes
  std::function<void()> save;
};

// The step saving a node given by name; throws for an unknown name.
using SaveSteps = std::function<SaveStep(const std::string& node)>;

// Calls only the chosen one of `demodulator` and `scope`, so that the other
// node is not built.
template <class Demodulator, class Scope>
const auto& pickNode(const std::string& node, Demodulator demodulator, Scope scope) {
  if (node == "demodulator") {
    return demodulator();
  }
  if (node == "scope") {
    return scope();
  }
  throw std::invalid_argument("Unknown node '" + node + "': expected 'demodulator' or 'scope'.");
}

// The CPU time of every thread of the process: a save may hand work to
// helper threads, and the process does nothing else meanwhile.
inline std::int64_t processCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

inline int runSaveSteps(const SaveSteps& steps) {
  std::string node;
  while (std::getline(std::cin, node)) {
    const SaveStep step = steps(node);
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t cpu = processCpuNs();
    step.save();
    const std::int64_t cpuNs = processCpuNs() - cpu;
    const auto wall = std::chrono::steady_clock::now() - start;
    std::cout << std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() << ' ' << cpuNs
              << ' ' << step.path << std::endl;
  }
  return 0;
}

// `makeSteps` receives FOLDER.
inline int saveBenchMain(int argc, char** argv,
                         const std::function<SaveSteps(const std::string& folder)>& makeSteps) {
  if (argc == 3 && std::strcmp(argv[1], "--steps") == 0) {
    try {
      return runSaveSteps(makeSteps(argv[2]));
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

}  // namespace qvn::bench
