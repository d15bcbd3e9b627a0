// How long finish and clear (stop, join, release) take on a data acquisition
// module recording one demodulator of the simulated server with the longest
// window it accepts (1,048,576 buffers per signal), against the same with the
// default window (2 buffers), in the same run. The module records for 0.6 s
// before it is timed, so that its buffers are made and refreshed. The ratio of
// the medians of real time is printed last. Each module has a session of its own,
// as the module factory gives it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "foundation/threading/exception_carrier.hpp"
#include "module_stream.hpp"
#include "modules/daq/data_acquisition_module.hpp"
#include "run_with_reporter.hpp"
#include "temp_folder.hpp"

namespace {

// (0.001 + duration + 0.1) / 0.2 s rounds up to 1048575 buffers, plus one.
constexpr double kLongestDuration = 209714.8;

void finishAndClear(benchmark::State& state, double duration, std::int64_t buffers) {
  qvn::simserver::SimServer server;
  const boost::filesystem::path folder = makeBenchFolder("qvn-daq-window-bench-%%%%");
  qvn::threading::ExceptionCarrier carrier(16);
  for (auto _ : state) {
    auto session = connectBinmsg(server);
    auto module =
        std::make_shared<qvn::DataAcquisitionModule>(carrier, *session, folder.string(), "");
    module->start();
    module->setInt("type", 0);
    module->setDouble("duration", duration);
    if (module->getInt("buffercount") != buffers) {
      state.SkipWithError("the window does not take the buffers it is meant to");
      break;
    }
    module->subscribe("/dev2345/demods/0/sample.r");
    module->execute();
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    const auto start = std::chrono::steady_clock::now();
    try {
      module->finish();
      module->requestStop();
      module->join();
    } catch (const std::exception& error) {
      state.SkipWithError(error.what());
      break;
    }
    module.reset();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  boost::filesystem::remove_all(folder);
}

void defaultWindow(benchmark::State& state) { finishAndClear(state, 0.01, 2); }
void longestWindow(benchmark::State& state) {
  finishAndClear(state, kLongestDuration, std::int64_t{1} << 20);
}

BENCHMARK(defaultWindow)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5);
BENCHMARK(longestWindow)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  RatioToBaselineReporter reporter("defaultWindow", {"longestWindow"}, false);
  return runWithReporter(argc, argv, reporter);
}
