// How long a caller waits for a module whose worker pauses 1 ms between
// steps: an execute, and a set followed by a get, each against a bare
// condition-variable hand-off to another thread and back, measured in the
// same run. The ratios of the medians of real time per call are printed last.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "binmsg/binmsg_connection.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "run_with_reporter.hpp"
#include "session/client_session.hpp"

namespace {

// A module whose work step serves the commands and pauses 1 ms.
class SteppingModule : public qvn::BasicCoreModule {
 public:
  SteppingModule(qvn::threading::ExceptionCarrier& carrier, qvn::ClientSession& session)
      : BasicCoreModule("dataAcquisitionModule", carrier, session, "/tmp", "") {
    qvn::ModuleParamFactory factory = paramFactory();
    duration_ = factory.makeDoubleParam("duration", {-1e300, 1e300}, 1.0,
                                        qvn::makeValueRef(&durationMember_));
  }

 protected:
  void run() override {
    processCommands();
    pause(std::chrono::milliseconds(1));
  }
  double doProgress() override { return 0; }

 private:
  double durationMember_ = 0;
  std::shared_ptr<qvn::ModuleParamDouble> duration_;
};

// A module that is never connected: neither command touches the session.
struct RunningModule {
  RunningModule() : module(std::make_shared<SteppingModule>(carrier, session)) { module->start(); }
  ~RunningModule() {
    module->requestStop();
    module->join();
  }

  qvn::threading::ExceptionCarrier carrier{16};
  qvn::ClientSession session{"127.0.0.1", 1, std::make_unique<qvn::binmsg::BinmsgConnection>(), 6};
  std::shared_ptr<SteppingModule> module;
};

void moduleExecute(benchmark::State& state) {
  RunningModule running;
  for (auto _ : state) {
    running.module->execute();
  }
}

void moduleSetThenGet(benchmark::State& state) {
  RunningModule running;
  double value = 0;
  for (auto _ : state) {
    running.module->setDouble("duration", ++value);
    benchmark::DoNotOptimize(running.module->getDouble("duration"));
  }
}

// A request handed to a waiting thread and its answer handed back.
void handOff(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable condition;
  bool requested = false;
  bool stop = false;
  std::thread worker([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      condition.wait(lock, [&] { return requested || stop; });
      if (stop) {
        return;
      }
      requested = false;
      condition.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    requested = true;
    condition.notify_all();
    condition.wait(lock, [&] { return !requested; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
  }
  condition.notify_all();
  worker.join();
}

BENCHMARK(handOff)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK(moduleExecute)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK(moduleSetThenGet)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  RatioToBaselineReporter reporter("handOff", {"moduleExecute", "moduleSetThenGet"}, false);
  return runWithReporter(argc, argv, reporter);
}
