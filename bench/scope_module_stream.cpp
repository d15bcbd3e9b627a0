// Samples per second of two-channel scope shots of 2^20 samples that reach
// finished records of the scope module (pass-through mode), next to a plain
// ClientSession::pollEvent loop over the same stream of the simulated server,
// in the same run. The server sends the shots back to back (no hold-off), so
// the ratio tells how much of the stream the module keeps up with.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "foundation/threading/exception_carrier.hpp"
#include "module_stream.hpp"
#include "modules/scope/scope_module.hpp"
#include "nodedata/qv_data.hpp"
#include "run_with_reporter.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"
#include "temp_folder.hpp"

namespace {

constexpr const char* kWave = "/dev2345/scopes/0/wave";
constexpr std::int64_t kShotLength = std::int64_t{1} << 20;

// Two channels of 2^20 samples, shot after shot.
void startShots(qvn::ClientSession& control) {
  const std::string scope = "/dev2345/scopes/0/";
  control.setInt(qvn::NodePath(scope + "length"), kShotLength);
  control.setInt(qvn::NodePath(scope + "channel"), 3);
  control.setDouble(qvn::NodePath(scope + "trigholdoff"), 0.0);
  control.setInt(qvn::NodePath(scope + "enable"), 1);
}

void plainPoll(benchmark::State& state) {
  qvn::simserver::SimServer server{qvn::simserver::SimServerOptions()};
  auto session = connectBinmsg(server);
  startShots(*session);
  session->subscribe(qvn::NodePath(kWave));
  plainPollWindows(state, *session, [](const QVEvent& event) {
    return event.valueType == QV_VALUE_TYPE_SCOPE_WAVE_EX
               ? reinterpret_cast<const QVScopeWave*>(event.value)->samplecount
               : 0.0;
  });
}

// Samples per channel of the records finished since the last read (a read
// also lists the module's parameters).
double finishedSamples(qvn::ScopeModule& module) {
  qvn::PathNodeMap out;
  module.read(out);
  const auto wave = out.find(kWave);
  if (wave == out.end()) {
    return 0;
  }
  double samples = 0;
  for (const auto& record :
       dynamic_cast<const qvn::qvData<qvn::CoreScopeWave>&>(*wave->second).chunks()) {
    if (record->header->isFinished()) {
      samples += static_cast<double>(record->samples.back().samplesPerChannel());
    }
  }
  return samples;
}

void scopeModule(benchmark::State& state) {
  qvn::simserver::SimServer server{qvn::simserver::SimServerOptions()};
  auto control = connectBinmsg(server);
  auto session = connectBinmsg(server);
  startShots(*control);
  const boost::filesystem::path folder = makeBenchFolder("qvn-scope-bench-%%%%");
  qvn::threading::ExceptionCarrier carrier(16);
  auto module = std::make_shared<qvn::ScopeModule>(carrier, *session, folder.string(), "");
  module->start();
  measureModule(
      state, *module, folder,
      [&] {
        module->setInt("mode", 0);
        module->subscribe(kWave);
        module->execute();
      },
      [&] { return finishedSamples(*module); });
}

BENCHMARK(plainPoll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);
BENCHMARK(scopeModule)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2)->Repetitions(5);

class RatioReporter : public MedianReporter {
  void summarize() override {
    const double plain = median("plainPoll", "samples_per_s");
    const double records = median("scopeModule", "samples_per_s");
    std::printf("samples per channel and second: into records %.0f, plain poll %.0f\n", records,
                plain);
    printRatio("scope module records to plain poll", records / plain);
  }
};

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter;
  return runWithReporter(argc, argv, reporter);
}
