// How long a caller of the zoom FFT module waits while the module makes
// spectra of 2^24 points, next to the same calls while it makes spectra of
// 2^10 points, in the same run: a set followed by a get of the set value,
// and a read. The simulated demodulator streams 4e6 samples a second, so a
// full-length 2^24-point spectrum is due about every 4.2 s. Each repetition
// calls every 20 ms through one such period and keeps the longest wait, that
// of a call that came while a transform ran. A call that fails (a time-out)
// counts with its wait. The ratios of the medians are printed last.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "foundation/threading/exception_carrier.hpp"
#include "module_stream.hpp"
#include "modules/zoom_fft/zoom_fft_module.hpp"
#include "nodedata/qv_data.hpp"
#include "run_with_reporter.hpp"
#include "simserver/sim_server.hpp"
#include "temp_folder.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kRate = 4e6;
constexpr std::uint64_t kLargeBit = 24;
constexpr std::uint64_t kSmallBit = 10;
constexpr auto kCallSpacing = std::chrono::milliseconds(20);
// One period of full-length spectra at the large bit, and some.
const auto kWindow = std::chrono::duration<double>(
    static_cast<double>(std::uint64_t{1} << kLargeBit) / kRate + 0.3);

qvn::simserver::SimServerOptions serverOptions() {
  qvn::simserver::SimServerOptions options;
  options.devices = {"dev2345"};
  options.demodRate = kRate;
  return options;
}

// A module making spectra of 2^bit points without end, past its first
// full-length spectrum.
struct RunningZoom {
  explicit RunningZoom(std::uint64_t bit)
      : session(connectBinmsg(server)),
        folder(makeBenchFolder("qvn-zoom-bench-%%%%")),
        module(std::make_shared<qvn::ZoomFFTModule>(carrier, *session, folder.string(), "")) {
    module->start();
    module->setString("device", "dev2345");
    module->setInt("bit", static_cast<std::int64_t>(bit));
    module->setInt("endless", 1);
    module->subscribe("/dev2345/demods/0/sample");
    module->execute();
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (module->progress() < 1.0) {
      if (Clock::now() > deadline) {
        throw std::runtime_error("no full-length spectrum within two minutes");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      qvn::PathNodeMap dropped;
      try {
        module->read(dropped);
      } catch (const std::exception&) {
        // A read that timed out is served later.
      }
    }
  }
  ~RunningZoom() {
    module->requestStop();
    module->join();
    boost::filesystem::remove_all(folder);
  }

  qvn::simserver::SimServer server{serverOptions()};
  qvn::threading::ExceptionCarrier carrier{16};
  std::unique_ptr<qvn::ClientSession> session;
  boost::filesystem::path folder;
  std::shared_ptr<qvn::ZoomFFTModule> module;
};

// The longest wait of the calls made through each window, in seconds; a
// call returns what it leaves to free after its wait is taken.
template <class Call>
void longestWait(benchmark::State& state, std::uint64_t bit, Call call) {
  RunningZoom running(bit);
  int failures = 0;
  for (auto _ : state) {
    double longest = 0;
    const auto end = Clock::now() + kWindow;
    while (Clock::now() < end) {
      qvn::PathNodeMap left;
      const auto start = Clock::now();
      try {
        call(*running.module, left);
      } catch (const std::exception&) {
        ++failures;
      }
      longest =
          std::max(longest, std::chrono::duration<double>(Clock::now() - start).count());
      left.clear();
      std::this_thread::sleep_for(kCallSpacing);
    }
    state.SetIterationTime(longest);
  }
  state.counters["failures"] = failures;
}

void setThenGet(qvn::ZoomFFTModule& module, qvn::PathNodeMap&) {
  static std::int64_t count = 1;
  module.setInt("loopcount", ++count);
  benchmark::DoNotOptimize(module.getInt("loopcount"));
}

void read(qvn::ZoomFFTModule& module, qvn::PathNodeMap& out) { module.read(out); }

void setSmall(benchmark::State& state) { longestWait(state, kSmallBit, setThenGet); }
void setLarge(benchmark::State& state) { longestWait(state, kLargeBit, setThenGet); }
void readSmall(benchmark::State& state) { longestWait(state, kSmallBit, read); }
void readLarge(benchmark::State& state) { longestWait(state, kLargeBit, read); }

#define ZOOM_CALLS(name) \
  BENCHMARK(name)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1)->Repetitions(5)
ZOOM_CALLS(setSmall);
ZOOM_CALLS(setLarge);
ZOOM_CALLS(readSmall);
ZOOM_CALLS(readLarge);

class WaitReporter : public MedianReporter {
  void summarize() override {
    std::printf("longest wait per window, medians: set+get %.2f ms at 2^10, %.2f ms at 2^24; "
                "read %.2f ms at 2^10, %.2f ms at 2^24\n",
                realTime("setSmall"), realTime("setLarge"), realTime("readSmall"),
                realTime("readLarge"));
    printRatio("set+get during 2^24-point spectra to 2^10", realTime("setLarge") /
                                                              realTime("setSmall"));
    printRatio("read during 2^24-point spectra to 2^10", realTime("readLarge") /
                                                           realTime("readSmall"));
  }
};

}  // namespace

int main(int argc, char** argv) {
  WaitReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
