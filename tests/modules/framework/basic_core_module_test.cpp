/*
 * Drives a module with its own worker thread through its public calls and checks what the caller
 * and the worker each see. Commands and sets go from the calling thread to the worker, and errors
 * come back as exceptions, which the tests turn into texts or codes to compare. Several tests
 * stall the worker first, so that requests pile up or time out on purpose, then release it and
 * look at the hook calls or the captured log. The access tests cover paths, typed gets, subscribed
 * reads and node iteration, mostly through the parameters of the same test module.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <complex>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/exception.hpp"
#include "modules/framework/test_module.hpp"
#include "nodedata/qv_data.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::failure;

using test::LogCapture;
using test::RunningTestModule;
using ::testing::ElementsAre;

// Doubles as a time limit that a stalled worker must overrun and as the head start given to a call
// that should already be waiting.
constexpr std::chrono::milliseconds kShort{50};

// Gives 0 when the call returns normally, so an expected code of 0 would mean success. An
// exception not derived from Exception passes through and fails the test.
template <class F>
QVResult_enum failureCode(F&& call) {
  try {
    call();
  } catch (const Exception& e) {
    return e.errorCode();
  }
  return 0;
}

// The module's records of the commands it served, in the order the log got
// them (the per-node hooks left out).
std::vector<std::string> served(const LogCapture& log) {
  std::vector<std::string> out;
  for (const std::string& message : log.messages()) {
    // Hook records such as "TestModule: onExecute" also begin with the prefix tested next, so they
    // have to be dropped first.
    if (message.rfind("TestModule: on", 0) == 0) {
      continue;
    }
    if (message.rfind("TestModule: ", 0) == 0) {
      // 12 is the length of "TestModule: ", so "TestModule: execute" becomes "execute".
      out.push_back(message.substr(12));
    } else if (message.rfind("Module: unsubscribed to ", 0) == 0) {
      // Unsubscribing is recorded under another prefix, 24 characters long; it is rewritten to the
      // same "command path" shape as the rest.
      out.push_back("unsubscribe " + message.substr(24));
    }
  }
  return out;
}

// The requests are made as execute, unsubscribe, subscribe, finish and set, but served as finish,
// set, subscribe, unsubscribe and execute. The order is thus fixed by the kind of command and not
// by arrival. As finish goes before execute, the module is running at the end.
TEST(BasicCoreModuleTest, CommandsPendingAtOneStepAreServedInOrder) {
  RunningTestModule running;
  test::TestModule& m = *running.module;
  // Leaves the module unfinished, so that the finish below has to go to the worker; on an idle
  // module it would return at once.
  m.execute();
  ASSERT_FALSE(m.finished());
  m.setTimeLimits({kShort, kShort});
  m.stallWorker();
  // Capturing starts after the first execute has returned, so its record is not among the five
  // awaited below.
  LogCapture log(logging::debug);
  const std::string device = "/dev1/demods/0/sample";
  // A timeout ends the caller's wait but does not withdraw the request: the worker still serves
  // each of these four once released.
  EXPECT_EQ(failure([&] { m.execute(); }),
            "Timeout during execute in dataAcquisitionModule module.");
  EXPECT_EQ(failure([&] { m.unsubscribe(device); }),
            "Timeout during unsubscribe in dataAcquisitionModule module.");
  EXPECT_EQ(failure([&] { m.subscribe(device); }),
            "Timeout during subscribe in dataAcquisitionModule module.");
  EXPECT_EQ(failure([&] { m.finish(); }), "Timeout during finish in dataAcquisitionModule module.");
  // A set is queued without waiting for the worker, so it returns here despite the stall.
  m.setDouble("duration", 2.0);
  m.releaseWorker();
  // The per-node hooks count as calls too, and the finished flag drops only
  // after onExecute: wait for the last command to be served whole.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline turns a lost command into a failed comparison below instead of an endless loop.
  while ((served(log).size() < 5 || m.finished()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  m.setTimeLimits({});
  EXPECT_EQ(m.getDouble("duration"), 2.0);
  EXPECT_THAT(served(log), ElementsAre("finish", "set /duration", "subscribe " + device,
                                       "unsubscribe " + device, "execute"));
  EXPECT_FALSE(m.finished());
}

// The second execute does not add to the one that timed out: the worker runs the hook once for
// both, so the calls are "execute", "finish" and not "execute", "execute", "finish".
TEST(BasicCoreModuleTest, TimedOutHandOverIsServedOnceAndResetByTheNext) {
  RunningTestModule running;
  test::TestModule& m = *running.module;
  m.setTimeLimits({kShort, kShort});
  m.stallWorker();
  EXPECT_EQ(failure([&] { m.execute(); }),
            "Timeout during execute in dataAcquisitionModule module.");
  // The second execute has to outlast the stall, which the short limits would not allow.
  m.setTimeLimits({});
  // This thread is about to block in execute, so another one must release the worker. The sleep
  // makes it likely that the call is already waiting by then.
  std::thread release([&] {
    std::this_thread::sleep_for(kShort);
    m.releaseWorker();
  });
  EXPECT_EQ(failure([&] { m.execute(); }), "");
  release.join();
  m.finish();
  EXPECT_THAT(m.calls(), ElementsAre("execute", "finish"));
}

// Both maps handed over in the inner block are destroyed before the worker runs again. A request
// that still referred to them would read or write dead objects, so the timed-out read and the
// "late" save must leave no trace in the calls.
TEST(BasicCoreModuleTest, RequestsThatTimedOutNeverReachTheCallersData) {
  RunningTestModule running;
  test::TestModule& m = *running.module;
  m.readOnWorker = true;
  PathNodeMap tree;
  tree["/dev1/demods/0/sample"] = nullptr;
  m.setTimeLimits({kShort, kShort});
  m.stallWorker();
  {
    PathNodeMap out;
    EXPECT_EQ(failure([&] { m.read(out); }), "Timeout during read in dataAcquisitionModule module.");
    const PathNodeMap gone = tree;
    EXPECT_EQ(failure([&] { m.saveResults(gone, "late", SaveSettings(), DeviceType()); }),
              "Timeout during saveResults in dataAcquisitionModule module.");
  }
  // Must stay after the block: released earlier, the worker could serve the requests while the
  // maps still exist, and the test would prove nothing.
  m.releaseWorker();
  m.setTimeLimits({});
  m.saveResults(tree, "served", SaveSettings(), DeviceType());
  PathNodeMap out;
  m.read(out);
  EXPECT_THAT(m.calls(), ElementsAre("saveResults served 1", "read"));
}

// A set with the wrong type does not throw itself, because it is applied later on the worker. The
// next call that meets the worker reports the error, whatever that call is.
TEST(BasicCoreModuleTest, FailedSetsSurfaceLaterAndExecuteStillRuns) {
  RunningTestModule running;
  test::TestModule& m = *running.module;
  const std::string mismatch =
      "Cannot set a Complex to a Double module parameter for the node /duration.";
  m.setComplex("duration", {1, 2});
  EXPECT_EQ(failure([&] { m.getDouble("duration"); }), mismatch);
  // The error is reported once, and the refused set has left the old value of 1.0 in place.
  EXPECT_EQ(m.getDouble("duration"), 1.0);

  m.setComplex("duration", {1, 2});
  // Here execute carries the error of the earlier set, yet its own work was done: the hook ran and
  // the module is unfinished. An exception from execute therefore does not prove that nothing
  // started.
  EXPECT_EQ(failure([&] { m.execute(); }), mismatch);
  EXPECT_THAT(m.calls(), ElementsAre("execute"));
  EXPECT_FALSE(m.finished());

  // Without this the module would still be unfinished from the execute above, and the check after
  // the throwing hook could not tell that a failed start leaves it finished.
  m.finish();
  m.throwInExecute = true;
  EXPECT_EQ(failure([&] { m.execute(); }), "execute failed");
  EXPECT_TRUE(m.finished());
}

// With the worker stalled and short limits set, any hand-over to it would show up as a timeout.
// The empty failure text shows that finish returned without one, even though a set was pending.
TEST(BasicCoreModuleTest, FinishOnAnIdleModuleTouchesNothing) {
  RunningTestModule running;
  test::TestModule& m = *running.module;
  m.setTimeLimits({kShort, kShort});
  m.stallWorker();
  m.setInt("type", 3);
  EXPECT_EQ(failure([&] { m.finish(); }), "");
  EXPECT_TRUE(m.calls().empty());
}

TEST(BasicCoreModuleTest, CommandsToAnEndedWorkerFail) {
  RunningTestModule running;
  test::TestModule& m = *running.module;
  const std::string ended =
      "Cannot run the command 'execute': the worker thread of the module 'dataAcquisitionModule' "
      "has ended.";

  // Ending during the wait.
  m.stallWorker();
  // Keeps the worker from serving the pending execute between its release and its end, so the
  // waiting caller has to be told that the thread is gone.
  m.skipCommands = true;
  auto waiting = std::async(std::launch::async, [&] { return failure([&] { m.execute(); }); });
  // Gives the other thread time to enter its wait. Should it be late, it finds an ended worker and
  // gets the same message, so the check holds either way.
  std::this_thread::sleep_for(kShort);
  m.requestStop();
  m.releaseWorker();
  LogCapture log;
  EXPECT_EQ(waiting.get(), ended);
  m.join();
  EXPECT_TRUE(m.calls().empty());

  // Ended before: an error the thread left comes first.
  running.carrier.handleException(std::make_exception_ptr(std::runtime_error("left behind")));
  // Reporting the stored error uses it up; the next call falls back to the plain message about the
  // ended worker.
  EXPECT_EQ(failure([&] { m.execute(); }), "left behind");
  EXPECT_EQ(failure([&] { m.execute(); }), ended);
  EXPECT_TRUE(m.calls().empty());
}

// A test module whose worker ends right after it serves a subscription. Its
// hook first lets another thread take the command mutex, which the caller
// needs once more before its call returns.
class EndsAfterSubscribe : public test::TestModule {
 public:
  using test::TestModule::TestModule;

  // The lock is moved out to the caller, so the mutex stays held for as long as the returned
  // object lives.
  std::unique_lock<std::mutex> holdCommands() {
    return std::unique_lock<std::mutex>(commandMutex_);
  }
  std::function<void()> whileServing;

 protected:
  // Runs the inherited hook, then blocks in whileServing until the other thread holds the mutex,
  // and then asks for the stop. whileServing must be set before a subscription is served, as
  // calling an empty std::function throws.
  void onBeforeSubscribe(const std::string& path, bool internal) override {
    TestModule::onBeforeSubscribe(path, internal);
    whileServing();
    // The qualified name switches off virtual dispatch, so an override of requestStop further down
    // is not run.
    threading::Runnable::requestStop();
  }
};

// Forces one interleaving: the hook signals serving, the holder takes the command mutex and
// signals held, the hook stops the worker, and the holder lets go once the thread has stopped. The
// caller thus resumes with its subscription served and the worker already gone, which must count
// as success.
TEST(BasicCoreModuleTest, AWorkerEndingRightAfterServingIsLoggedAndTheCallSucceeds) {
  threading::ExceptionCarrier carrier{16};
  ClientSession session{"127.0.0.1", 8004,
                        std::make_unique<test::FakeBlockingConnection>(
                            std::make_shared<test::FakeScript>()),
                        6};
  const auto m = std::make_shared<EndsAfterSubscribe>(carrier, session);
  std::promise<void> serving;
  std::promise<void> held;
  std::thread holder([&] {
    serving.get_future().wait();
    const std::unique_lock<std::mutex> lock = m->holdCommands();
    held.set_value();
    // The loop holds the command mutex, so without a limit a worker that failed to stop would
    // block the caller for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!m->isStopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // Set before the start, so the worker does not see it change. A promise accepts one value, so
  // the hook can serve just one subscription.
  m->whileServing = [&] {
    serving.set_value();
    held.get_future().wait();
  };
  m->start();
  LogCapture log;
  EXPECT_EQ(failure([&] { m->subscribe("/dev1/demods/0/sample"); }), "");
  holder.join();
  EXPECT_TRUE(m->isStopped());
  EXPECT_TRUE(
      log.contains("Thread exited during locked subscribe of dataAcquisitionModule module."))
      << log.text();
  m->join();
}

// Separates two cases: a set accepted while the worker ran but not applied is reported by a later
// call, while a set made after the end throws by itself. In both the parameter keeps its last
// applied value, 3.
TEST(BasicCoreModuleTest, SetsToAnEndedWorkerFailAndAreNotLost) {
  RunningTestModule running;
  test::TestModule& m = *running.module;
  const std::string ended =
      "Cannot run the command 'set': the worker thread of the module 'dataAcquisitionModule' has "
      "ended.";
  m.setInt("type", 3);
  EXPECT_EQ(m.getInt("type"), 3);

  // Queued while the worker ran, never applied: the next call says so once.
  m.stallWorker();
  m.setInt("type", 4);
  m.skipCommands = true;
  m.threading::Runnable::requestStop();
  m.releaseWorker();
  m.join();
  // Reports the loss of the queued 4 once; the same get then succeeds.
  EXPECT_EQ(failure([&] { m.getInt("type"); }), ended);
  EXPECT_EQ(m.getInt("type"), 3);

  // Refused once the worker has ended.
  EXPECT_EQ(failure([&] { m.setInt("type", 5); }), ended);
  EXPECT_EQ(failure([&] { m.setString("type", "digital_trigger"); }), ended);
  EXPECT_EQ(m.getInt("type"), 3);
}

// A module whose work step pauses far longer than any caller or join waits.
class LongPauseModule : public BasicCoreModule {
 public:
  LongPauseModule(threading::ExceptionCarrier& carrier, ClientSession& session)
      : BasicCoreModule("longPauseModule", carrier, session, "/tmp/qvn-test-module", "", 2000) {
    level = paramFactory().makeVoidIntParam("level", {0, 100}, 0);
    // Two seconds are ample for a woken worker but tiny against the pause of an hour, so a missed
    // wake-up shows as a timeout.
    setTimeLimits({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
  }

  std::shared_ptr<ModuleParamInt> level;
  // Atomic because the worker increments it while the test thread reads it.
  std::atomic<int> executions{0};

 protected:
  // One pass serves what is pending and then sleeps. Anything that arrives during the sleep is
  // served in time only if its arrival cuts the pause short.
  void run() override {
    processCommands();
    pause(std::chrono::hours(1));
  }
  double doProgress() override { return 0; }
  void onExecute() override { ++executions; }
};

// Each step finds the worker at or near its hour-long pause: two executes, a set read back as 7,
// and a stop. All have to wake it, or the calls and the join would run into their limits.
TEST(BasicCoreModuleTest, CommandsSetsAndStopsEndTheWorkersPause) {
  threading::ExceptionCarrier carrier{16};
  ClientSession session{"127.0.0.1", 8004,
                        std::make_unique<test::FakeBlockingConnection>(
                            std::make_shared<test::FakeScript>()),
                        6};
  const auto m = std::make_shared<LongPauseModule>(carrier, session);
  m->start();
  EXPECT_EQ(failure([&] { m->execute(); }), "");
  EXPECT_EQ(m->executions, 1);
  m->setInt("level", 7);
  EXPECT_EQ(m->getInt("level"), 7);
  EXPECT_EQ(failure([&] { m->execute(); }), "");
  EXPECT_EQ(m->executions, 2);
  m->requestStop();
  EXPECT_EQ(failure([&] { m->join(); }), "");
}

TEST(BasicCoreModuleAccessTest, KeysSetsAndKeywords) {
  RunningTestModule running;
  test::TestModule& m = *running.module;
  struct Case {
    const char* path;
    double value;
  };
  // The values differ from case to case, so each get proves that this spelling reached the
  // parameter and that it does not read a value left by the one before.
  for (const Case& c : {Case{"dataAcquisitionModule/duration", 3.0},
                        Case{"/dataAcquisitionModule/duration", 4.0}, Case{"DURATION", 5.0}}) {
    m.setDouble(c.path, c.value);
    EXPECT_EQ(m.getDouble("duration"), c.value) << c.path;
  }
  // Parameter names ignore case, as "DURATION" shows, but the module prefix does not, so this
  // whole path is looked up and not found.
  EXPECT_EQ(failure([&] { m.setDouble("/DATAACQUISITIONMODULE/duration", 1); }),
            "Path /DATAACQUISITIONMODULE/duration not found.");
  // These refusals reach the caller at once, unlike the type mismatch of a queued set, which
  // surfaces later.
  EXPECT_EQ(failure([&] { m.setInt("triggered", 1); }), "Path triggered is read-only.");
  EXPECT_EQ(failure([&] { m.setString("duration", "x"); }),
            "Path duration is not a string parameter.");

  // A string set on an integer parameter is looked up as a keyword; this one stands for 2. An
  // unknown keyword fails and leaves the 2 in place.
  m.setString("type", "digital_trigger");
  EXPECT_EQ(m.getInt("type"), 2);
  LogCapture log(logging::debug);
  EXPECT_EQ(failureCode([&] { m.setString("type", "sideways"); }), 0x4005);
  EXPECT_TRUE(log.contains("no matching keyword found"));
  EXPECT_EQ(m.getInt("type"), 2);
  m.setString("device", "dev8");
  EXPECT_EQ(m.getString("device"), "dev8");
}

TEST(BasicCoreModuleAccessTest, TypedGets) {
  RunningTestModule running;
  test::TestModule& m = *running.module;
  // Integer gets cut towards zero: 2.7 gives 2 and -2.7 gives -2, where rounding down would give
  // -3.
  m.setDouble("duration", 2.7);
  EXPECT_EQ(m.getInt("duration"), 2);
  m.setDouble("duration", -2.7);
  EXPECT_EQ(m.getInt("duration"), -2);
  m.setInt("type", 5);
  EXPECT_EQ(m.getDouble("type"), 5.0);
  EXPECT_EQ(m.getVector("vector").elementCount(), 1U);

  const std::string illegal = "Illegal data type during processsing of get command.";
  EXPECT_EQ(failure([&] { m.getComplex("duration"); }), illegal);
  EXPECT_EQ(failure([&] { m.getString("type"); }), illegal);
  EXPECT_EQ(failure([&] { m.getInt("device"); }), illegal);
  EXPECT_EQ(failure([&] { m.getDouble("wave"); }), illegal);
  // Typed gets need a path that names one parameter, so a wildcard fails with the same code as an
  // unknown name.
  EXPECT_EQ(failureCode([&] { m.getInt("nosuch"); }), 0x4003);
  EXPECT_EQ(failureCode([&] { m.getInt("save/*"); }), 0x4003);

  // None of these fits a 64-bit integer, whose largest value is about 9.22e18, and converting them
  // would be undefined behaviour. The get has to refuse before it casts.
  for (double wild :
       {std::numeric_limits<double>::quiet_NaN(), 1e19, -std::numeric_limits<double>::infinity()}) {
    m.setDouble("duration", wild);
    EXPECT_THAT(failure([&] { m.getInt("duration"); }),
                ::testing::MatchesRegex("Cannot get the value '.*' of path 'duration' as an "
                                        "integer\\."));
  }

  PathNodeMap save = m.get("save/*");
  std::vector<std::string> keys;
  for (const auto& entry : save) {
    keys.push_back(entry.first);
  }
  EXPECT_THAT(keys, ElementsAre("/save/directory", "/save/filename"));
  // The untyped get answers an unknown path with an empty map, where the typed ones throw.
  EXPECT_TRUE(m.get("nosuch").empty());
}

TEST(BasicCoreModuleAccessTest, ReadsGiveResultsAndChangedSubscribedParameters) {
  RunningTestModule running;
  test::TestModule& m = *running.module;
  m.results["/result/value"] = std::make_shared<qvData<CoreDouble>>(true, CoreDouble(1, 0.5));
  PathNodeMap first;
  m.read(first);
  // One result plus the eight parameters: the first read delivers every parameter, changed or not.
  EXPECT_EQ(first.size(), 1U + 8U);

  // Of the two changes just this one may show up in the next read, since duration is unsubscribed
  // before its set. The result comes again although it is the same.
  m.setInt("type", 4);
  m.unsubscribe("duration");
  m.setDouble("duration", 9);
  PathNodeMap second;
  m.read(second);
  std::vector<std::string> keys;
  for (const auto& entry : second) {
    keys.push_back(entry.first);
  }
  EXPECT_THAT(keys, ElementsAre("/result/value", "/type"));
  EXPECT_EQ(m.getDouble("duration"), 9.0);
}

TEST(BasicCoreModuleAccessTest, ReadsOverlappingWorkerSetsSeeEveryChange) {
  RunningTestModule running;
  test::TestModule& m = *running.module;
  m.subscribe("duration");
  PathNodeMap first;
  m.read(first);
  auto writer = std::async(std::launch::async, [&] {
    // The sets run on the worker itself while this thread reads, so changes land between and
    // during reads.
    m.onWorker([&] {
      for (int i = 1; i <= 2000; ++i) {
        m.duration->setDouble(i);
      }
    });
  });
  // The value of the newest read that held the parameter.
  double lastSeen = 0;
  // A read without the parameter means no change since the last one, so lastSeen keeps its value.
  const auto take = [&](const PathNodeMap& out) {
    if (const auto found = out.find("/duration"); found != out.end()) {
      lastSeen = dynamic_cast<qvData<CoreDouble>&>(*found->second).lastChunk().samples.back().value;
    }
  };
  // A wait of zero only polls, which keeps the reads overlapping the 2000 sets.
  while (writer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    PathNodeMap out;
    m.read(out);
    take(out);
  }
  // Waits for the last set and rethrows a failure from the worker, so the read below comes after
  // all changes.
  writer.get();
  PathNodeMap last;
  m.read(last);
  take(last);
  // No change is lost between the reads: the last one is delivered.
  EXPECT_EQ(lastSeen, 2000.0);
  EXPECT_EQ(m.getDouble("duration"), 2000.0);
  PathNodeMap unchanged;
  m.read(unchanged);
  EXPECT_EQ(unchanged.count("/duration"), 0U);
}

TEST(BasicCoreModuleAccessTest, ResultIteration) {
  RunningTestModule running;
  test::TestModule& m = *running.module;
  std::string path = "start";
  int type = -1;
  std::uint64_t chunks = 0;
  // Stepping fails with the same code when nothing was read yet, when the read matched nothing and
  // when the nodes are used up.
  EXPECT_EQ(failureCode([&] { m.selectNextNode(path, type, chunks); }), 0x4003);
  m.readForIteration("nosuch");
  EXPECT_EQ(failureCode([&] { m.selectNextNode(path, type, chunks); }), 0x4003);

  m.results["/r/complex"] = std::make_shared<qvData<CoreComplex>>(false, CoreComplex());
  m.results["/r/stamped"] = std::make_shared<qvData<CoreDouble>>(true, CoreDouble(1, 2.0));
  // An empty path selects everything: the eight parameters and the two results, merged in path
  // order.
  m.readForIteration("");
  std::vector<std::pair<std::string, int>> seen;
  for (int i = 0; i < 10; ++i) {
    m.selectNextNode(path, type, chunks);
    seen.emplace_back(path, type);
    EXPECT_EQ(m.currentNode().first, path);
    EXPECT_EQ(chunks, 1U);
    if (seen.size() == 10) {
      break;
    }
  }
  EXPECT_THAT(seen,
              ElementsAre(std::make_pair("/device", 7), std::make_pair("/duration", 1),
                          std::make_pair("/r/complex", 34), std::make_pair("/r/stamped", 32),
                          std::make_pair("/save/directory", 7), std::make_pair("/save/filename", 7),
                          std::make_pair("/triggered", 2), std::make_pair("/type", 2),
                          std::make_pair("/vector", 67), std::make_pair("/wave", 66)));
  // The end is lasting: a second step past it fails too and does not wrap round to the first node.
  EXPECT_EQ(failureCode([&] { m.selectNextNode(path, type, chunks); }), 0x4003);
  EXPECT_EQ(failureCode([&] { m.selectNextNode(path, type, chunks); }), 0x4003);

  // A new read replaces the exhausted iteration and starts again, here with a single node.
  m.readForIteration("type");
  m.selectNextNode(path, type, chunks);
  EXPECT_EQ(path, "/type");
  EXPECT_EQ(failureCode([&] { m.selectNextNode(path, type, chunks); }), 0x4003);
}

}  // namespace
}  // namespace qvn
