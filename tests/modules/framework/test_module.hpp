#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "foundation/threading/exception_carrier.hpp"
#include "modules/framework/basic_core_module.hpp"
#include "session/client_session.hpp"
#include "session/path_signal_pair.hpp"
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

// What the module's table holds for one node.
struct SubscriptionView {
  bool exists = false;
  bool hasUser = false;
  bool hasInternal = false;
  std::vector<std::uint64_t> selectors;
  std::size_t signalCount = 0;
};

// A minimal module named after the data acquisition module, so that its
// keywords resolve: parameters of each kind, hooks that record their calls
// (also as info log records "TestModule: <call>") and can be told to throw
// or to stall, a work step that serves the commands and pauses 1 ms, and
// results added by readSpecifics.
class TestModule : public BasicCoreModule {
 public:
  TestModule(threading::ExceptionCarrier& carrier, ClientSession& session,
             std::int64_t joinTimeoutMs = kJoinTimeoutMs);

  std::vector<std::string> calls() const;
  // Waits at most 5 s until the hooks have recorded count calls.
  bool waitForCalls(std::size_t count) const;
  // Stalls the next work steps before they serve anything; returns once a
  // step is stalled.
  void stallWorker();
  void releaseWorker() { stall_ = false; }

  // Runs f on the worker thread between two work steps and returns its result.
  template <class F>
  auto onWorker(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(workMutex_);
      work_.emplace_back([&task] { task(); });
    }
    return result.get();
  }
  // Subscriptions the module makes for itself.
  void subscribeInternally(const std::string& path);
  void unsubscribeInternally(const std::string& path);
  SubscriptionView subscriptionOf(const std::string& path);

  // What onSubscribe answers per node path: rejected, or a handler adding the
  // selector; any other node is accepted without a handler. Written before the
  // subscribe call that uses it.
  std::set<std::string> rejected;
  std::map<std::string, std::uint64_t> selectors;
  // Nodes whose release by the caller makes the module release its own
  // interest in them too, from within the hook.
  std::set<std::string> releasedWithTheCaller;
  std::atomic<bool> throwInExecute{false};
  // The next work step throws kWorkerFailure, which ends the worker thread.
  std::atomic<bool> failWorker{false};
  static constexpr const char* kWorkerFailure = "TestModule worker failed";
  // Stalled steps then return without serving anything.
  std::atomic<bool> skipCommands{false};
  // Added by readSpecifics; the worker thread never touches it.
  PathNodeMap results;
  // Reads then go through a read channel whose body records "read".
  std::atomic<bool> readOnWorker{false};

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
  void saveResultsHook(const PathNodeMap& results, const std::string& fileName,
                       const SaveSettings&, const DeviceType&) override {
    record("saveResults " + fileName + " " + std::to_string(results.size()));
  }
  std::optional<std::shared_ptr<ModuleSigInfo>> onSubscribe(const PathSignalPair& pair,
                                                            bool internal) override;
  void onUnsubscribe(const PathSignalPair& pair, std::shared_ptr<ModuleSigInfo>& handler,
                     bool internal) override;

 private:
  void record(const std::string& call);

  std::mutex workMutex_;
  std::vector<std::function<void()>> work_;
  mutable std::mutex callsMutex_;
  std::vector<std::string> calls_;
  ReadCommandChannel readChannel_{"read", {}};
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
