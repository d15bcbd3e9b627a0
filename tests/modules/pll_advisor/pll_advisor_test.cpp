#include "modules/pll_advisor/pll_advisor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unlocked_frontend.hpp>

#include "foundation/exception.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/result_waves.hpp"
#include "session/client_session.hpp"
#include "support/connection_fakes.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/node_values.hpp"

namespace qvn {
namespace {

constexpr double kBaseRate = 14062500.0;
const char* const kChangeDetected = "Detected PLL coefficient change. Will calculate frequency response.";

int detectionsIn(const test::LogCapture& log) {
  int n = 0;
  for (const auto& m : log.messages()) {
    n += m == kChangeDetected ? 1 : 0;
  }
  return n;
}

// Holds the module's worker inside its record of a detected coefficient change
// (once per arm()), so a test can queue a set while that calculation is pending.
// It counts the detections it was fed: a record reaches the sinks one after
// the other, so one counted in the log capture may not have reached this sink
// yet, and an arm() then would hold that older detection.
class HoldAtDetection
    : public boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
 public:
  void consume(const boost::log::record_view& record) {
    const auto message = record["Message"].extract<std::string>();
    if (!message || *message != kChangeDetected) {
      return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    ++fed_;
    if (!armed_) {
      return;
    }
    armed_ = false;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
  }
  void arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
  }
  bool waitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
  }
  int fed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return fed_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool held_ = false;
  int fed_ = 0;
};

// Declared after the module, so a failed check never leaves the worker held at its join.
struct WorkerHold {
  WorkerHold() { boost::log::core::get()->add_sink(sink); }
  ~WorkerHold() {
    hold->release();
    boost::log::core::get()->remove_sink(sink);
  }
  boost::shared_ptr<HoldAtDetection> hold = boost::make_shared<HoldAtDetection>();
  boost::shared_ptr<boost::log::sinks::unlocked_sink<HoldAtDetection>> sink =
      boost::make_shared<boost::log::sinks::unlocked_sink<HoldAtDetection>>(hold);
};

// A running, executing PLL advisor; it never talks to its session.
struct RunningPllAdvisor {
  RunningPllAdvisor() : module(PllAdvisor::create(carrier, session, "", "")) {
    module->start();
    module->execute();
  }
  ~RunningPllAdvisor() {
    module->requestStop();
    module->join();
  }

  // Waits (at most 10 s, never asserting on time) until the condition holds.
  bool eventually(const std::function<bool()>& condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // "bode" is published last.
  bool published() {
    return eventually([&] { return bode().signalMap.at("grid").size() == 250u; });
  }

  // A few work steps of the module, for checks that nothing happens.
  void letItRun() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

  CoreAdvisorWave bode() {
    PathNodeMap nodes = module->get("bode");
    EXPECT_EQ(nodes.size(), 1u);
    auto wave = std::dynamic_pointer_cast<qvData<CoreAdvisorWave>>(nodes.begin()->second);
    return wave->lastChunk().samples.back();
  }

  threading::ExceptionCarrier carrier{16};
  ClientSession session{"127.0.0.1", 8004,
                        std::make_unique<test::FakeBlockingConnection>(std::make_shared<test::FakeScript>()), 6};
  std::shared_ptr<PllAdvisor> module;
};

TEST(PllAdvisor, DefaultsAreCalculatedAndPublishedOnce) {
  test::LogCapture log(logging::debug);
  RunningPllAdvisor f;
  ASSERT_TRUE(f.published());
  EXPECT_EQ(f.module->getDouble("rate"), kBaseRate);
  EXPECT_EQ(f.module->getDouble("p"), 1.0);
  EXPECT_EQ(f.module->getInt("calculate"), 0);
  EXPECT_EQ(f.module->getInt("targetfail"), f.module->getDouble("pllbw") < 10000.0 ? 1 : 0);
  EXPECT_EQ(f.module->getInt("stable"), f.module->getDouble("pm") >= 60.0 ? 1 : 0);
  const CoreAdvisorWave bode = f.bode();
  EXPECT_EQ(bode.signalMap.at("grid").size(), 250u);
  EXPECT_EQ(bode.signalMap.at("x").size(), 250u);
  f.letItRun();
  EXPECT_EQ(detectionsIn(log), 1);
  EXPECT_EQ(f.module->progress(), 0.0);
}

TEST(PllAdvisor, RatesSnapToTheLoopRates) {
  RunningPllAdvisor f;
  ASSERT_TRUE(f.published());
  const std::pair<double, double> cases[] = {
      {3e6, kBaseRate / 4}, {100.0, kBaseRate / 128}, {0.0, kBaseRate}, {-1.0, kBaseRate}, {1e9, kBaseRate}};
  for (const auto& [requested, snapped] : cases) {
    f.module->setDouble("rate", requested);
    const double expected = snapped;
    EXPECT_TRUE(f.eventually([&] { return f.module->getDouble("rate") == expected; })) << requested;
  }
}

TEST(PllAdvisor, DemodulatorBandwidthAboveOneMegahertzIsLimited) {
  test::LogCapture log;
  RunningPllAdvisor f;
  ASSERT_TRUE(f.published());
  f.module->setDouble("demodbw", 2e6);
  f.module->setDouble("p", 0.5);
  EXPECT_TRUE(f.eventually([&] { return f.module->getDouble("demodbw") == 1e6; }));
  EXPECT_TRUE(log.contains("Demodulator bandwidth larger than 1MHz is not supported for PLL."));
}

TEST(PllAdvisor, OnlyCoefficientsOrARequestStartACalculation) {
  test::LogCapture log(logging::debug);
  RunningPllAdvisor f;
  ASSERT_TRUE(f.published());
  const auto detections = [&] { return detectionsIn(log); };
  const int before = detections();
  f.module->setDouble("demodbw", 5000.0);
  f.module->setInt("order", 2);
  f.module->setDouble("targetbw", 300.0);
  f.module->setDouble("center", 1.5e6);
  f.module->setInt("mode", 3);
  f.module->setDouble("q", 7.0);
  f.letItRun();
  EXPECT_EQ(detections(), before);
  EXPECT_EQ(f.module->getDouble("center"), 1.5e6);
  EXPECT_EQ(f.module->getInt("mode"), 3);
  EXPECT_EQ(f.module->getDouble("q"), 7.0);

  // "calculate" other than 0 and 1 suspends change detection.
  f.module->setInt("calculate", 2);
  f.module->setDouble("p", 0.25);
  f.letItRun();
  EXPECT_EQ(detections(), before);
  f.module->setInt("calculate", 0);
  EXPECT_TRUE(f.eventually([&] { return detections() == before + 1; }));

  for (const char* output : {"pllbw", "pm", "pmfreq", "targetfail", "stable"}) {
    EXPECT_THROW(f.module->setDouble(output, 1.0), Exception) << output;
  }
}

TEST(PllAdvisor, DesignRequestPublishesTheDesign) {
  RunningPllAdvisor f;
  ASSERT_TRUE(f.published());
  const double before = f.bode().signalMap.at("x").front();
  f.module->setDouble("targetbw", 1000.0);
  f.module->setInt("calculate", 1);
  ASSERT_TRUE(f.eventually([&] { return f.bode().signalMap.at("x").front() != before; }));
  EXPECT_EQ(f.module->getDouble("rate"), kBaseRate / 64);
  EXPECT_EQ(f.module->getInt("calculate"), 0);
  EXPECT_NEAR(f.module->getDouble("demodbw"), 1.02 * (3.268153e-05 * 1e6 + 1.410311e3 + 41.65317), 1e-9);
  EXPECT_NEAR(f.module->getDouble("pllbw") / 1000.0, 1.0, 0.05);
  EXPECT_EQ(f.module->getInt("stable"), 1);
  EXPECT_EQ(f.module->getInt("targetfail"), f.module->getDouble("pllbw") < 1000.0 ? 1 : 0);
  EXPECT_LT(f.module->getDouble("p"), 0.0) << "a designed loop gain is published in parameter units";
}

// Guards against a design request for an order without fitted demodulator
// rows that only logged a warning and left the old gains as its result.
TEST(PllAdvisor, ADesignForAnOrderAboveOneFailsWhereTheCallerReadsResults) {
  RunningPllAdvisor f;
  ASSERT_TRUE(f.published());
  const double p = f.module->getDouble("p");
  for (std::int64_t order : {2, 8}) {
    f.module->setInt("order", order);
    f.module->setInt("calculate", 1);
    std::string failure;
    try {
      f.module->getInt("calculate");
    } catch (const Exception& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "The PLL design covers demodulator order 1 only: order '" +
                           std::to_string(order) + "' cannot be designed, the gains stay unchanged.");
    EXPECT_EQ(f.module->getInt("calculate"), 0);
    EXPECT_EQ(f.module->getInt("targetfail"), 1);
    EXPECT_EQ(f.module->getDouble("p"), p);
  }
  // Guards against a refusal that stuck: every later response published
  // "targetfail" 1 whatever bandwidth it computed.
  f.module->setInt("order", 1);
  f.module->setDouble("targetbw", 1.0);
  const double pllBw = f.module->getDouble("pllbw");
  f.module->setDouble("p", 2.0);
  ASSERT_TRUE(f.eventually([&] { return f.module->getDouble("pllbw") != pllBw; }));
  EXPECT_GT(f.module->getDouble("pllbw"), 1.0);
  EXPECT_EQ(f.module->getInt("targetfail"), 0);
}

// Guards against a request read too early: "calculate" went to 0 before
// "targetfail" and "bode" were written, so a caller who waited for it now and
// then read the previous request's verdict, and a get of everything could
// mix two publications. Also against a lost request: the response a design's
// own published gains start was published as the end of the next design
// request, which was never carried out.
TEST(PllAdvisor, EveryRequestReadsItsOwnResultsOnceCalculateReadsZero) {
  RunningPllAdvisor f;
  ASSERT_TRUE(f.published());
  // Consecutive designs differ in their bode and in their "targetfail": the
  // second target lies beyond what a design reaches.
  const double targets[] = {1000.0, 100000.0};
  double previousX = 0.0;
  int mixed = 0;
  for (int request = 0; request < 400; ++request) {
    const double target = targets[request % 2];
    f.module->setDouble("targetbw", target);
    f.module->setInt("calculate", 1);
    ASSERT_TRUE(test::busyUntil([&] { return f.module->getInt("calculate") == 0; })) << request;
    const PathNodeMap all = f.module->get("*");
    const double pllBw = test::numberAt(all, "/pllbw");
    const auto bode = std::dynamic_pointer_cast<qvData<CoreAdvisorWave>>(all.at("/bode"));
    const std::vector<double>& xs = bode->lastChunk().samples.back().signalMap.at("x");
    const double x = xs.at(xs.size() / 2);
    const bool own = test::numberAt(all, "/targetbw") == target &&
                     test::numberAt(all, "/targetfail") == (target > pllBw ? 1.0 : 0.0) && x != previousX;
    mixed += own ? 0 : 1;
    previousX = x;
  }
  EXPECT_EQ(mixed, 0) << "of 400 requests";
}

// Guards against losing a user's set: a gain or rate set while a calculation
// was pending used to be overwritten by that calculation's publication, and
// nothing was ever calculated for it.
TEST(PllAdvisor, AGainSetWhileACalculationIsPendingIsKeptAndCalculated) {
  test::LogCapture log(logging::debug);
  RunningPllAdvisor f;
  WorkerHold worker;
  ASSERT_TRUE(f.published());
  struct Case {
    const char* param;
    double taken, meanwhile, expected;
  };
  const Case cases[] = {{"p", 0.25, 0.5, 0.5},
                        {"i", 100.0, 300.0, 300.0},
                        {"d", 1e-9, 3e-9, 3e-9},
                        {"rate", 3e6, 100.0, kBaseRate / 128}};
  for (const Case& c : cases) {
    const int before = worker.hold->fed();
    worker.hold->arm();
    f.module->setDouble(c.param, c.taken);
    ASSERT_TRUE(worker.hold->waitHeld()) << c.param;
    f.module->setDouble(c.param, c.meanwhile);
    worker.hold->release();
    EXPECT_TRUE(f.eventually([&] {
      return worker.hold->fed() == before + 2 &&
             std::fabs(f.module->getDouble(c.param) / c.expected - 1.0) < 1e-12;
    })) << c.param << " reads " << f.module->getDouble(c.param);
  }
}

}  // namespace
}  // namespace qvn
