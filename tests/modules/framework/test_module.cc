/*
 * Implements a module for tests whose worker can be stalled, made to fail or given work, and which
 * records what the framework asks of it. Each pass of run() handles commands, then work items from
 * the test thread, then a pending read. The hooks write to the call list, and public fields set by
 * a test steer their answers. Test thread and worker share the call list and the work queue, each
 * behind its own mutex, while subscription state is touched on the worker only.
 */
#include "modules/framework/test_module.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn::test {
namespace {
constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TestModule::TestModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                       std::int64_t joinTimeoutMs)
    : BasicCoreModule("dataAcquisitionModule", carrier, session, "/tmp/qvn-test-module", "",
                      joinTimeoutMs) {
  ModuleParamFactory factory = paramFactory();
  // The callbacks record each effective set, so a test can see it in the same list as the other
  // calls.
  type = factory.makeVoidIntParam("type", {0, 8}, 0, [this] { record("set /type"); });
  duration = factory.makeDoubleParam("duration", {-kInf, kInf}, 1.0, makeValueRef(&durationMember_),
                                     [this] { record("set /duration"); });
  device = factory.makeVoidStringParam("device", "dev1");
  triggered = factory.makeVoidIntParam("triggered", {0, kInt64Max}, 0, {}, Normal | ReadOnly);
  vector = factory.makeVectorParam<double>(
      "vector", {1.0}, std::make_unique<ModuleValueRefVoid<std::vector<double>>>());
  wave = factory.makeWaveParam("wave");
  // These two are not kept in members; tests reach them by path through the module's parameters.
  factory.makeVoidStringParam("save/directory", "/tmp");
  factory.makeVoidStringParam("save/filename", "daq");
}

// One pass of the worker. The order of the checks matters: a stall holds back everything, and
// skipped commands also hold back a planned failure.
void TestModule::run() {
  while (stall_) {
    // Set again on every turn, which lets stallWorker() know that the worker has reached this loop
    // and handles nothing else.
    stalled_ = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (skipCommands) {
    return;
  }
  // The exchange clears the flag as it reads it, so one request causes one failure.
  if (failWorker.exchange(false)) {
    BOOST_THROW_EXCEPTION(Exception(kWorkerFailure));
  }
  processCommands();
  std::vector<std::function<void()>> work;
  {
    std::lock_guard<std::mutex> lock(workMutex_);
    // The items are taken out under the lock and run without it, so an item can queue more work
    // without blocking on the same mutex. What it adds waits for the next pass.
    work.swap(work_);
  }
  for (const auto& item : work) {
    item();
  }
  serve(readChannel_, [this] {
    // Empties the map that readSpecifics() handed over, which shows that the worker reached the
    // caller's map.
    readChannel_.argument->clear();
    record("read");
  });
  // Keeps an idle worker from using a whole processor core.
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

namespace {
// Adds its one selector to the list, so a test can tell from the entry's selectors which handler
// was applied.
class SelectorHandler : public ModuleSigInfo {
 public:
  explicit SelectorHandler(std::uint64_t selector) : selector_(selector) {}
  void apply(std::vector<std::uint64_t>& selectors) override { selectors.push_back(selector_); }

 private:
  std::uint64_t selector_;
};
}  // namespace

// Gives one of three answers: nullopt rejects the node, a null pointer accepts it without a
// handler, and a SelectorHandler accepts it with the selector the test chose for the path.
std::optional<std::shared_ptr<ModuleSigInfo>> TestModule::onSubscribe(const PathSignalPair& pair,
                                                                      bool internal) {
  record("onSubscribe " + pair.toString() + (internal ? " internal" : ""));
  if (rejected.count(pair.path) != 0) {
    return std::nullopt;
  }
  const auto selector = selectors.find(pair.path);
  if (selector != selectors.end()) {
    return std::make_shared<SelectorHandler>(selector->second);
  }
  return std::shared_ptr<ModuleSigInfo>();
}

void TestModule::onUnsubscribe(const PathSignalPair& pair, std::shared_ptr<ModuleSigInfo>& handler,
                               bool internal) {
  record("onUnsubscribe " + pair.toString() + (handler ? " handler" : " none") +
         (internal ? " internal" : ""));
  // The nested release arrives here again with internal set, so the test for !internal ends the
  // recursion after one step.
  if (!internal && releasedWithTheCaller.count(pair.path) != 0) {
    performUnsubscribe(pair.path, true);
  }
}

void TestModule::subscribeInternally(const std::string& path) {
  onWorker([&] { performSubscribe(path, true); });
}

void TestModule::unsubscribeInternally(const std::string& path) {
  onWorker([&] { performUnsubscribe(path, true); });
}

// Copies the entry on the worker, so the caller gets a snapshot and never reads subscriptions_
// while it changes. For an unknown path `exists` is left as the view was created.
SubscriptionView TestModule::subscriptionOf(const std::string& path) {
  return onWorker([&] {
    SubscriptionView view;
    const auto found = subscriptions_.find(path);
    if (found != subscriptions_.end()) {
      view.exists = true;
      view.hasUser = found->second.hasUser;
      view.hasInternal = found->second.hasInternal;
      view.selectors = found->second.signalSelectors;
      view.signalCount = found->second.signals.size();
    }
    return view;
  });
}

void TestModule::stallWorker() {
  // Cleared first, as a true left by an earlier stall would end the wait below before the worker
  // has stopped.
  stalled_ = false;
  stall_ = true;
  while (!stalled_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void TestModule::onExecute() {
  // Recorded before the throw, so a failed execute is still in the list.
  record("execute");
  if (throwInExecute) {
    throw std::runtime_error("execute failed");
  }
}

void TestModule::readSpecifics(PathNodeMap& out) {
  if (readOnWorker) {
    // Waits for the worker, which clears the map, so the results must be added after this call and
    // not before.
    execLocked(readChannel_, out);
  }
  for (const auto& entry : results) {
    out[entry.first] = entry.second;
  }
}

void TestModule::record(const std::string& call) {
  logging::LogRecord(logging::info) << "TestModule: " << call;
  // Callers are on the worker as well as on the test thread, so the list is changed only under its
  // mutex.
  std::lock_guard<std::mutex> lock(callsMutex_);
  calls_.push_back(call);
}

std::vector<std::string> TestModule::calls() const {
  // Returns a copy made under the lock, which stays valid while the worker goes on recording.
  std::lock_guard<std::mutex> lock(callsMutex_);
  return calls_;
}

// Counts all calls since the module was made, not just new ones, and gives up after about 5
// seconds, so a missing call fails the test instead of hanging it.
bool TestModule::waitForCalls(std::size_t count) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (calls().size() < count) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

RunningTestModule::RunningTestModule() : module(std::make_shared<TestModule>(carrier, session)) {
  module->start();
}

RunningTestModule::~RunningTestModule() {
  // A stalled worker would never leave its loop and join() would wait for it, so the stall is
  // lifted first.
  module->releaseWorker();
  try {
    module->requestStop();
    module->join();
  } catch (const std::exception& e) {
    // An exception leaving a destructor would end the whole test program, so it is reported as a
    // failure of the current test.
    ADD_FAILURE() << "stopping the test module: " << e.what();
  }
}

}  // namespace qvn::test
