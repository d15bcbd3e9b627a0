// Samples per second that reach the data acquisition module's grids in a
// continuous acquisition of one demodulator streamed by the simulated server
// at its highest rate (real time), and the recorder's chunks in a continuous
// plain recording of the same stream, next to a plain
// ClientSession::pollEvent loop over it, in the same run. A grid row counts
// once its grid is finished, a recorded sample once a read hands it out; the
// ratios tell how much of the stream each module keeps.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include "foundation/threading/exception_carrier.hpp"
#include "module_stream.hpp"
#include "modules/daq/data_acquisition_module.hpp"
#include "modules/factory/module_factory.hpp"
#include "nodedata/sample_records.hpp"
#include "run_with_reporter.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"
#include "temp_folder.hpp"

namespace {

constexpr const char* kDemod = "/dev2345/demods/0/sample";

qvn::simserver::SimServerOptions fastest() {
  qvn::simserver::SimServerOptions options;
  options.demodRate = 7.5e6;
  return options;
}

void plainPoll(benchmark::State& state) {
  qvn::simserver::SimServer server(fastest());
  auto session = connectBinmsg(server);
  session->subscribe(qvn::NodePath(kDemod));
  plainPollWindows(state, *session, [](const QVEvent& event) {
    return event.valueType == QV_VALUE_TYPE_DEMOD_SAMPLE ? event.count : 0.0;
  });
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
  auto session = connectBinmsg(server);
  const boost::filesystem::path folder = makeBenchFolder("qvn-daq-bench-%%%%");
  qvn::threading::ExceptionCarrier carrier(16);
  auto module =
      std::make_shared<qvn::DataAcquisitionModule>(carrier, *session, folder.string(), "");
  module->start();
  measureModule(
      state, *module, folder,
      [&] {
        module->setInt("type", 0);
        module->setInt("grid/cols", 1000);
        module->setInt("grid/rows", 100);
        module->setInt("endless", 1);
        module->subscribe(std::string(kDemod) + ".x");
        module->execute();
      },
      [&] { return finishedCells(*module); });
}

// Samples of the recorder's chunks handed out by a read, each counted once
// however the chunks are cut.
double recordedSamples(qvn::CoreModule& module, std::uint64_t& lastStamp) {
  qvn::PathNodeMap out;
  module.read(out);
  double samples = 0;
  const auto node = out.find(kDemod);
  const auto* recorded = node == out.end()
                             ? nullptr
                             : dynamic_cast<const qvn::qvData<qvn::CoreDemodSample>*>(
                                   node->second.get());
  if (recorded == nullptr) {
    return 0;
  }
  for (const auto& chunk : recorded->chunks()) {
    for (const qvn::CoreDemodSample& sample : chunk->samples) {
      if (sample.timestamp > lastStamp) {
        lastStamp = sample.timestamp;
        ++samples;
      }
    }
  }
  return samples;
}

void recorder(benchmark::State& state) {
  qvn::simserver::SimServer server(fastest());
  auto session = connectBinmsg(server);
  const boost::filesystem::path folder = makeBenchFolder("qvn-recorder-bench-%%%%");
  qvn::threading::ExceptionCarrier carrier(16);
  std::shared_ptr<qvn::CoreModule> module =
      qvn::createRecorderModule(carrier, *session, 0.0, 1, folder.string(), "");
  std::uint64_t lastStamp = 0;
  measureModule(
      state, *module, folder,
      [&] {
        module->setString("device", "dev2345");
        module->setInt("0/type", 0);
        module->setDouble("buffersize", 0.1);
        module->subscribe(kDemod);
        module->execute();
      },
      [&] { return recordedSamples(*module, lastStamp); });
}

BENCHMARK(plainPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);
BENCHMARK(acquisition)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);
BENCHMARK(recorder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);

class RatioReporter : public MedianReporter {
  void summarize() override {
    const double plain = median("plainPoll", "samples_per_s");
    const double grids = median("acquisition", "samples_per_s");
    const double recorded = median("recorder", "samples_per_s");
    std::printf("samples per second: into the grids %.0f, recorded %.0f, plain poll %.0f\n", grids,
                recorded, plain);
    printRatio("acquisition grids to plain poll", grids / plain);
    printRatio("recorder to plain poll", recorded / plain);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
