#include "modules/sweeper/wmb_sweeper.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "foundation/exception.hpp"
#include "nodedata/chunk_header.hpp"
#include "nodedata/qv_data.hpp"
#include "session/session_fixture.hpp"
#include "support/test_folder.hpp"

namespace qvn {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

const char* const kPath = "/dev12000/demods/0/sample";

// What the scripted strategy does, shared with the test thread.
struct Script {
  std::atomic<int> starts{0};
  // The sweep waits from this point on while `pause` is set.
  std::atomic<std::uint64_t> pauseAt{~std::uint64_t{0}};
  std::atomic<bool> pause{false};
  // A task blocks the worker while set.
  std::atomic<bool> block{false};
  std::atomic<bool> blocking{false};
  // Each step reads a device node, as the lock-ins' own steps do.
  std::atomic<bool> touchDevice{false};
};

// Measures one point per task: a statistics item for kPath, a new time
// stamp, the next grid point.
class ScriptedStrategy : public WmbSweepStrategy {
 public:
  ScriptedStrategy(ClientSession& session, WmbTaskQueue& queue, StatisticsSink& sink,
                   Script& script)
      : session_(session), queue_(queue), sink_(sink), script_(script) {}
  void start(const ConstWmbSweeperParameters& plan, WmbSweeperParameters& parameters) override {
    ++script_.starts;
    plan_ = &plan;
    parameters_ = &parameters;
    parameters.settledTimestamp.set(1);
    parameters.gridPointIndex.set(0);
    queueStep();
  }
  void stop() override {}

 private:
  struct Step : threading::Task {
    explicit Step(ScriptedStrategy& owner) : owner(owner) {}
    void run() override { owner.step(); }
    ScriptedStrategy& owner;
  };
  void queueStep() { queue_.push_back(std::make_unique<Step>(*this)); }
  void step() {
    while (script_.block) {
      script_.blocking = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    script_.blocking = false;
    if (script_.touchDevice) {
      session_.getDouble(NodePath("/dev12000/demods/0/rate"));
    }
    const std::uint64_t index = parameters_->gridPointIndex.get();
    if (script_.pause && index >= script_.pauseAt) {
      queueStep();
      return;
    }
    ComplexSampleStatistics statistics(false);
    statistics.x.add(1.0);
    parameters_->latestTimestamp.set(++timestamp_);
    sink_.onStatistics(NodePath(kPath), statistics);
    const bool more = index + 1 < plan_->gridPoints.size();
    parameters_->gridPointIndex.set(index + 1);
    if (more) {
      queueStep();
    }
  }

  ClientSession& session_;
  WmbTaskQueue& queue_;
  StatisticsSink& sink_;
  Script& script_;
  const ConstWmbSweeperParameters* plan_ = nullptr;
  WmbSweeperParameters* parameters_ = nullptr;
  std::uint64_t timestamp_ = 0;
};

// A WMB sweeper of dev12000 on the simulated server, driven by the script.
struct ScriptedSweeper {
  ScriptedSweeper() : on(options()) {
    sweeper = std::make_shared<WmbSweeper>(
        "sweep", carrier, *on.session, folder.path().string(), "",
        [this](ClientSession& session, WmbTaskQueue& queue, StatisticsSink& sink) {
          return std::make_unique<ScriptedStrategy>(session, queue, sink, script);
        });
    sweeper->start();
    sweeper->setString("device", "dev12000");
    sweeper->setInt("samplecount", 4);
    sweeper->subscribe(kPath);
  }
  ~ScriptedSweeper() {
    script.block = false;
    sweeper->requestStop();
    sweeper->join();
  }
  static simserver::SimServerOptions options() {
    simserver::SimServerOptions options;
    options.devices = {"dev12000"};
    return options;
  }
  bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 20000 && !condition(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  }
  // The chunks of kPath after a read, and how many of them are finished.
  std::pair<std::size_t, std::size_t> readChunks() {
    PathNodeMap out;
    sweeper->read(out);
    const auto found = out.find(kPath);
    if (found == out.end()) {
      return {0, 0};
    }
    const auto node = std::dynamic_pointer_cast<qvData<CoreSweeperWave>>(found->second);
    std::size_t finished = 0;
    for (const auto& chunk : node->chunks()) {
      finished += chunk->header->isFinished() ? 1 : 0;
    }
    return {node->chunks().size(), finished};
  }

  test::SessionOnSimServer on;
  test::TestFolder folder;
  threading::ExceptionCarrier carrier{16};
  Script script;
  std::shared_ptr<WmbSweeper> sweeper;
};

TEST(WmbSweeper, LoopsUntilTheLoopCountOrOnWhenEndless) {
  {
    ScriptedSweeper f;
    f.sweeper->setInt("loopcount", 2);
    f.sweeper->execute();
    ASSERT_TRUE(f.waitUntil([&] { return f.sweeper->finished(); }));
    EXPECT_EQ(f.script.starts, 2);
    EXPECT_EQ(f.sweeper->progress(), 1.0);
    EXPECT_EQ(f.readChunks(), std::make_pair(std::size_t{2}, std::size_t{2}));
  }
  {
    ScriptedSweeper f;
    f.sweeper->setInt("endless", 1);
    f.sweeper->execute();
    ASSERT_TRUE(f.waitUntil([&] { return f.script.starts >= 3; }));
    EXPECT_FALSE(f.sweeper->finished());
    // Reads while running keep the last chunk.
    EXPECT_GE(f.readChunks().first, 1u);
    f.sweeper->finish();
    EXPECT_TRUE(f.sweeper->finished());
  }
  {
    // A history of 0 still leaves a read one chunk per node.
    ScriptedSweeper f;
    f.sweeper->setInt("loopcount", 3);
    f.sweeper->setInt("historylength", 0);
    f.sweeper->execute();
    ASSERT_TRUE(f.waitUntil([&] { return f.sweeper->finished(); }));
    EXPECT_EQ(f.readChunks(), std::make_pair(std::size_t{1}, std::size_t{1}));
  }
}

TEST(WmbSweeper, ChangesRestartTheSweepAndZeroItsProgress) {
  ScriptedSweeper f;
  f.script.pauseAt = 2;
  f.script.pause = true;
  f.sweeper->execute();
  ASSERT_TRUE(f.waitUntil([&] { return f.sweeper->progress() == 0.5; }));
  std::uint64_t stamp = 0;
  EXPECT_TRUE(f.sweeper->hasChangedSince(stamp));
  EXPECT_EQ(stamp, 2u);

  // Two reads in a row, each served by a later work step.
  EXPECT_EQ(f.readChunks().first, 1u);
  EXPECT_EQ(f.readChunks().first, 1u);

  f.script.pauseAt = 0;
  f.sweeper->setDouble("start", 2000);
  ASSERT_TRUE(f.waitUntil([&] { return f.script.starts == 2; }));
  EXPECT_EQ(f.sweeper->progress(), 0.0);
  f.script.pauseAt = 2;
  ASSERT_TRUE(f.waitUntil([&] { return f.sweeper->progress() == 0.5; }));
  f.script.pause = false;
  ASSERT_TRUE(f.waitUntil([&] { return f.sweeper->finished(); }));
  EXPECT_EQ(f.script.starts, 2);
}

TEST(WmbSweeper, ReadsThatCannotBeServedReturnOrFail) {
  ScriptedSweeper f;
  f.sweeper->setReadTimeout(std::chrono::milliseconds(50));
  f.script.pauseAt = 1;
  f.script.pause = true;
  f.sweeper->execute();
  ASSERT_TRUE(f.waitUntil([&] { return f.sweeper->progress() == 0.25; }));
  f.script.block = true;
  ASSERT_TRUE(f.waitUntil([&] { return f.script.blocking.load(); }));
  PathNodeMap out;
  EXPECT_THAT([&] { f.sweeper->read(out); },
              ThrowsMessage<QVAPIException>(StrEq("Timeout while reading the sweep results.")));
  f.script.block = false;
  // The abandoned read never runs: the next read is served on its own.
  EXPECT_EQ(f.readChunks().first, 1u);
  EXPECT_TRUE(out.empty());

  f.sweeper->requestStop();
  f.sweeper->join();
  PathNodeMap none;
  f.sweeper->read(none);
  EXPECT_TRUE(none.empty());
}

// The server goes away while the worker is in a step, just before a read or
// while a read waits for the worker: the step meets the loss and ends the
// worker. Such a read waited out its whole time-out and then raised the
// broken promise of the read it left behind; the loss came a read later.
TEST(WmbSweeper, AReadWhenTheServerGoesRaisesTheLossOnceAndTheNextBringsThePoints) {
  for (const bool whileWaiting : {false, true}) {
    for (int run = 0; run < 20; ++run) {
      SCOPED_TRACE(std::string(whileWaiting ? "while the read waits" : "before the read") +
                   ", run " + std::to_string(run));
      ScriptedSweeper f;
      f.script.pauseAt = 2;
      f.script.pause = true;
      f.sweeper->execute();
      ASSERT_TRUE(f.waitUntil([&] { return f.sweeper->progress() == 0.5; }));
      f.script.touchDevice = true;
      f.script.block = true;
      ASSERT_TRUE(f.waitUntil([&] { return f.script.blocking.load(); }));
      PathNodeMap first;
      std::future<void> reading;
      if (whileWaiting) {
        reading = std::async(std::launch::async, [&] { f.sweeper->read(first); });
      }
      f.on.server.stop();
      f.script.block = false;
      if (!whileWaiting) {
        reading = std::async(std::launch::deferred, [&] { f.sweeper->read(first); });
      }
      EXPECT_THROW(reading.get(), QVDeviceException);
      EXPECT_EQ(f.readChunks().first, 1u);
    }
  }
}

}  // namespace
}  // namespace qvn
