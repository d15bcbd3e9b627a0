// Samples per second that reach the data acquisition module's grids in a
// continuous acquisition of one demodulator streamed by the simulated server
// at its highest rate (real time), next to a plain ClientSession::pollEvent
// loop over the same stream, in the same run. A grid row counts once its
// grid is finished; the ratio tells how much of the stream the module keeps.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "binmsg/binmsg_connection.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "modules/daq/data_acquisition_module.hpp"
#include "run_with_reporter.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"
#include "temp_folder.hpp"

namespace {

constexpr const char* kDemod = "/dev2345/demods/0/sample";
constexpr auto kWindow = std::chrono::seconds(1);

qvn::simserver::SimServerOptions fastest() {
  qvn::simserver::SimServerOptions options;
  options.demodRate = 7.5e6;
  return options;
}

std::unique_ptr<qvn::ClientSession> connect(const qvn::simserver::SimServer& server) {
  auto session = std::make_unique<qvn::ClientSession>(
      "127.0.0.1", server.port(), std::make_unique<qvn::binmsg::BinmsgConnection>(),
      QV_API_LEVEL_6);
  session->connect();
  return session;
}

void plainPoll(benchmark::State& state) {
  qvn::simserver::SimServer server(fastest());
  auto session = connect(server);
  session->subscribe(qvn::NodePath(kDemod));
  auto event = std::make_unique<QVEvent>();
  event->value = event->data;
  double samples = 0;
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < kWindow) {
      if (session->pollEvent(*event, 10) && event->valueType == QV_VALUE_TYPE_DEMOD_SAMPLE) {
        samples += event->count;
      }
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["samples_per_s"] = samples / seconds;
}

// Grid cells written of the grids finished since the last read.
double finishedCells(qvn::DataAcquisitionModule& module) {
  qvn::PathNodeMap out;
  module.read(out);
  double cells = 0;
  for (const auto& [path, node] : out) {
    const auto* grid = dynamic_cast<const qvn::qvData<qvn::CoreDouble>*>(node.get());
    if (grid == nullptr) {
      continue;
    }
    for (const auto& chunk : grid->chunks()) {
      if (!chunk->header->isFinished()) {
        continue;
      }
      for (const qvn::CoreDouble& cell : chunk->samples) {
        cells += std::isnan(cell.value) ? 0 : 1;
      }
    }
  }
  return cells;
}

void acquisition(benchmark::State& state) {
  qvn::simserver::SimServer server(fastest());
  auto session = connect(server);
  const boost::filesystem::path folder = makeBenchFolder("qvn-daq-bench-%%%%");
  qvn::threading::ExceptionCarrier carrier(16);
  auto module =
      std::make_shared<qvn::DataAcquisitionModule>(carrier, *session, folder.string(), "");
  module->start();
  try {
    module->setInt("type", 0);
    module->setInt("grid/cols", 1000);
    module->setInt("grid/rows", 100);
    module->setInt("endless", 1);
    module->subscribe(std::string(kDemod) + ".x");
    module->execute();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    finishedCells(*module);
    double samples = 0;
    double seconds = 0;
    for (auto _ : state) {
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(kWindow);
      samples += finishedCells(*module);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["samples_per_s"] = samples / seconds;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
  module->requestStop();
  module->join();
  boost::filesystem::remove_all(folder);
}

BENCHMARK(plainPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);
BENCHMARK(acquisition)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);

class RatioReporter : public MedianReporter {
  void summarize() override {
    const double plain = median("plainPoll", "samples_per_s");
    const double grids = median("acquisition", "samples_per_s");
    std::printf("samples per second: into the grids %.0f, plain poll %.0f\n", grids, plain);
    printRatio("acquisition grids to plain poll", grids / plain);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
