#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/threading/exception_carrier.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "session/client_session.hpp"
#include "support/connection_fakes.hpp"

namespace qvn::test {

// The message of what the call throws; "" when it returns.
template <class F>
std::string failure(F&& call) {
  try {
    call();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A minimal module named after the data acquisition module, so that its
// keywords resolve: parameters of each kind, hooks that record their calls
// (also as info log records "TestModule: <call>") and can be told to throw
// or to stall, a work step that serves the commands and pauses 1 ms, and
// results added by readSpecifics.
class TestModule : public BasicCoreModule {
 public:
  TestModule(threading::ExceptionCarrier& carrier, ClientSession& session);

  std::vector<std::string> calls() const;
  // Waits at most 5 s until the hooks have recorded count calls.
  bool waitForCalls(std::size_t count) const;
  // Stalls the next work steps before they serve anything; returns once a
  // step is stalled.
  void stallWorker();
  void releaseWorker() { stall_ = false; }

  std::atomic<bool> throwInExecute{false};
  // Stalled steps then return without serving anything.
  std::atomic<bool> skipCommands{false};
  // Added by readSpecifics; the worker thread never touches it.
  PathNodeMap results;

  std::shared_ptr<ModuleParamInt> type;
  std::shared_ptr<ModuleParamDouble> duration;
  std::shared_ptr<ModuleParamString> device;
  std::shared_ptr<ModuleParamInt> triggered;
  std::shared_ptr<ModuleParamVector<double>> vector;
  std::shared_ptr<ModuleParamCoreAdvisorWave> wave;

 protected:
  void run() override;
  double doProgress() override { return 0; }
  void onExecute() override;
  void onFinish() override { record("finish"); }
  void onBeforeSubscribe(const std::string& path, bool) override { record("subscribe " + path); }
  void readSpecifics(PathNodeMap& out) override;

 private:
  void record(const std::string& call);

  mutable std::mutex callsMutex_;
  std::vector<std::string> calls_;
  std::atomic<bool> stall_{false};
  std::atomic<bool> stalled_{false};
  double durationMember_ = 0;
};

// A module with its own session over a fake connection, running.
struct RunningTestModule {
  RunningTestModule();
  ~RunningTestModule();

  threading::ExceptionCarrier carrier{16};
  ClientSession session{"127.0.0.1", 8004,
                        std::make_unique<FakeBlockingConnection>(std::make_shared<FakeScript>()),
                        6};
  std::shared_ptr<TestModule> module;
};

}  // namespace qvn::test
