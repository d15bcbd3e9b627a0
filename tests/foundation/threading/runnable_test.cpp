/*
 * Checks Runnable, a loop on its own thread with start, step and stop hooks, a join that gives up
 * after a time limit, and children that follow their parent. Probe counts the hook calls and
 * passes each to a function from the test, while the test thread watches the atomic counters with
 * spinUntil. A Gate blocks steps when a loop has to outlast a join; such a test must open it and
 * wait for the loop to end before its locals go away. What escapes a hook lands in the fixture's
 * carrier.
 */
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/exception/errinfo_nested_exception.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/exception_ptr.hpp>

#include "foundation/exception.hpp"
#include "foundation/exception_text.hpp"
#include "foundation/logging/log_level.hpp"
#include "foundation/threading/exception_carrier.hpp"
#include "foundation/threading/runnable.hpp"
#include "support/log_capture.hpp"

namespace qvn::threading {
namespace {

// Has to equal the path that the build gives the compiler for this file, since the expected source
// text is built from it.
const char* const kThisFile = "tests/foundation/threading/runnable_test.cpp";

// A runnable whose hooks the test supplies; it counts what ran.
class Probe : public Runnable {
 public:
  using Hook = std::function<void(Probe&)>;
  Probe(const std::string& name, ExceptionHandler& handler, std::int64_t joinTimeoutMs = 10000)
      : Runnable(name, handler, joinTimeoutMs), label(name) {}
  // Runs ahead of the base destructor, on whichever thread drops the last owner; the hook is how a
  // test learns which one that was.
  ~Probe() override {
    if (destroyed) {
      destroyed(*this);
    }
  }

  const std::string label;
  Hook startHook, stepHook, stopHook, destroyed;
  std::atomic<int> starts{0}, steps{0}, stops{0};
  std::atomic<pid_t> loopTid{0};

 protected:
  void onStart() override {
    // Stored before starts is raised, so a test that has seen the new count also reads the new
    // thread's id.
    loopTid = static_cast<pid_t>(::gettid());
    ++starts;
    if (startHook) {
      startHook(*this);
    }
  }
  void run() override {
    // Counted before the hook, so steps > 0 tells a test that the step has begun even while the
    // hook blocks at a gate.
    ++steps;
    if (stepHook) {
      stepHook(*this);
    } else {
      std::this_thread::yield();
    }
  }
  void onStop() override {
    ++stops;
    if (stopHook) {
      stopHook(*this);
    }
  }
};

// For states that nothing can be waited on for, such as a loop that has
// returned; fails the test instead of hanging.
void spinUntil(const std::function<bool()>& done) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    ASSERT_LT(std::chrono::steady_clock::now(), giveUp);
    std::this_thread::yield();
  }
}

// Steps block until released, for loops that must outlast a join.
struct Gate {
  std::promise<void> opened;
  std::shared_future<void> wait = opened.get_future().share();
  void open() { opened.set_value(); }
};

std::string timeoutText(const Probe& probe) {
  return "Joining loop thread timed out for runner " + probe.label + " with thread id " +
         std::to_string(probe.loopTid.load()) + ".";
}

class RunnableTest : public ::testing::Test {
 protected:
  // A fixture member outlives the locals of the test body, so the handler is still there when a
  // test's runnables are destroyed.
  ExceptionCarrier carrier{16};
};

TEST_F(RunnableTest, LoopsUntilStoppedThenRunsItsStopHookOnce) {
  auto probe = std::make_shared<Probe>("worker", carrier);
  std::promise<void> threeSteps;
  probe->stepHook = [&](Probe& p) {
    // Equality rather than >=, because a fourth step would set the promise again and throw on the
    // loop thread.
    if (p.steps == 3) {
      threeSteps.set_value();
    }
  };
  EXPECT_FALSE(probe->isRunning());
  probe->start();
  probe->start();
  threeSteps.get_future().wait();
  EXPECT_TRUE(probe->isRunning());
  probe->requestStop();
  probe->requestStop();
  EXPECT_TRUE(probe->isStopped());
  probe->join();
  EXPECT_EQ(probe->starts, 1);
  EXPECT_EQ(probe->stops, 1);
  EXPECT_FALSE(probe->isRunning());
  EXPECT_FALSE(probe->threw());
  EXPECT_EQ(carrier.takePending(), nullptr);
}

TEST_F(RunnableTest, StopLoopEndsTheLoopAndStartRunsANewThread) {
  auto probe = std::make_shared<Probe>("again", carrier);
  probe->stepHook = [](Probe& p) { p.stopLoop(); };
  probe->start();
  spinUntil([&] { return !probe->isRunning(); });
  EXPECT_TRUE(probe->isStopped());
  const pid_t firstThread = probe->loopTid;

  probe->start();
  // Both parts are needed: starts shows that the second thread got going, and a loop no longer
  // running shows that its stop hook is done, so stops is final.
  spinUntil([&] { return probe->starts == 2 && !probe->isRunning(); });
  EXPECT_EQ(probe->stops, 2);
  EXPECT_NE(probe->loopTid, firstThread);
  probe->join();
}

TEST_F(RunnableTest, StartWhileStoppingDoesNothingAndJoinAllowsANewStart) {
  auto probe = std::make_shared<Probe>("stopping", carrier);
  probe->start();
  probe->requestStop();
  // Ignored because a stop has been requested; once join has returned, start works again.
  probe->start();
  probe->join();
  EXPECT_EQ(probe->starts, 1);
  probe->start();
  EXPECT_FALSE(probe->isStopped());
  spinUntil([&] { return probe->starts == 2; });
  // join makes the stop request itself; nothing else here would end the steps.
  probe->join();
}

// A start that passed its stop check just before a stop ran used to start the
// loop afresh once the stop had gone by, so that nothing stopped it again and
// the parent's join timed out.
TEST_F(RunnableTest, AStopRacingAStartLeavesTheLoopStopped) {
  for (int round = 0; round < 200; ++round) {
    auto probe = std::make_shared<Probe>("race", carrier);
    std::atomic<int> ready{0};
    // A spin barrier: both threads leave it at nearly the same moment, so that start and
    // requestStop are likely to overlap in some of the 200 rounds.
    auto together = [&ready] {
      ++ready;
      while (ready < 2) {
        std::this_thread::yield();
      }
    };
    std::thread starter([&] {
      together();
      probe->start();
    });
    together();
    probe->requestStop();
    starter.join();
    ASSERT_TRUE(probe->isStopped()) << "round " << round;
    probe->join();
  }
}

TEST_F(RunnableTest, JoinWithoutStartReturnsAndStartNeedsAnOwner) {
  auto probe = std::make_shared<Probe>("idle", carrier);
  EXPECT_NO_THROW(probe->join());
  Probe unowned("unowned", carrier);
  EXPECT_THROW(unowned.start(), std::bad_weak_ptr);
}

TEST_F(RunnableTest, EscapingExceptionsReachTheHandler) {
  int ioLine = 0;
  const struct {
    const char* how;
    bool located;
    std::function<void()> thrower;
  } throwers[] = {
      {"thrown with its location", true,
       [&] {
         // Names the next line, where BOOST_THROW_EXCEPTION records its own position; the two
         // lines must stay together.
         ioLine = __LINE__ + 1;
         BOOST_THROW_EXCEPTION(QVIOException("link lost"));
       }},
      {"thrown plainly", false, [] { throw QVIOException("link lost"); }},
  };
  for (const auto& [how, located, thrower] : throwers) {
    SCOPED_TRACE(how);
    auto probe = std::make_shared<Probe>("io", carrier);
    probe->stepHook = [thrower = thrower](Probe&) { thrower(); };
    probe->start();
    spinUntil([&] { return !probe->isRunning(); });
    probe->join();
    EXPECT_TRUE(probe->threw());
    // After a step has thrown, onStop is not run.
    EXPECT_EQ(probe->stops, 0);
    try {
      carrier.rethrowPending();
      ADD_FAILURE() << "nothing reached the handler";
    } catch (const QVDeviceException& e) {
      EXPECT_STREQ(e.what(), "link lost");
      // The handler receives a QVDeviceException with the same text, and the original
      // QVIOException is nested in it so that its type is not lost.
      const auto* nested = boost::get_error_info<boost::errinfo_nested_exception>(e);
      ASSERT_NE(nested, nullptr);
      EXPECT_THROW(boost::rethrow_exception(*nested), QVIOException);
      if (located) {
        EXPECT_EQ(describeException(e), "Exception: link lost\nSource: " + std::string(kThisFile) +
                                            ":" + std::to_string(ioLine));
      }
    }
  }
}

TEST_F(RunnableTest, OtherExceptionsReachTheHandlerUnchanged) {
  auto probe = std::make_shared<Probe>("std", carrier);
  probe->startHook = [](Probe&) { throw std::runtime_error("no device"); };
  probe->start();
  probe->join();
  EXPECT_EQ(probe->steps, 0);
  EXPECT_THROW(carrier.rethrowPending(), std::runtime_error);

  auto timeout = std::make_shared<Probe>("timeout", carrier);
  timeout->stopHook = [](Probe&) { BOOST_THROW_EXCEPTION(QVTimeoutException("late")); };
  timeout->start();
  // join stops the loop, the stop hook throws on the loop thread, and the failure goes to the
  // handler rather than out of join.
  timeout->join();
  EXPECT_THROW(carrier.rethrowPending(), QVTimeoutException);
}

TEST_F(RunnableTest, JoinTimeOutNamesEachLateThreadOnce) {
  Gate gate;
  auto parent = std::make_shared<Probe>("parent", carrier, 20);
  auto child = std::make_shared<Probe>("child", carrier, 20);
  for (Probe* p : {parent.get(), child.get()}) {
    p->stepHook = [&gate](Probe&) { gate.wait.wait(); };
  }
  parent->start();
  parent->addChild(child);
  // Both loops must be inside a blocked step before the join; otherwise one could stop in time and
  // be missing from the message.
  spinUntil([&] { return parent->steps > 0 && child->steps > 0; });
  try {
    parent->join();
    ADD_FAILURE() << "join did not time out";
  } catch (const JoinTimeoutException& e) {
    EXPECT_EQ(std::string(e.what()), timeoutText(*parent) + timeoutText(*child));
  }
  gate.open();
  spinUntil([&] { return !parent->isRunning() && !child->isRunning(); });
  parent->join();
  child->join();
  EXPECT_EQ(parent->stops, 1);
  EXPECT_EQ(child->stops, 1);
}

TEST_F(RunnableTest, NamelessRunnerIsDescribedByItsThreadId) {
  Gate gate;
  auto probe = std::make_shared<Probe>("", carrier, 1);
  probe->stepHook = [&gate](Probe&) { gate.wait.wait(); };
  probe->start();
  spinUntil([&] { return probe->steps > 0; });
  try {
    probe->join();
    ADD_FAILURE() << "join did not time out";
  } catch (const JoinTimeoutException& e) {
    EXPECT_EQ(std::string(e.what()), "Joining loop thread timed out for thread id " +
                                         std::to_string(probe->loopTid.load()) + ".");
  }
  gate.open();
  spinUntil([&] { return !probe->isRunning(); });
  probe->join();
}

TEST_F(RunnableTest, LastOwnerGoneDestroysTheRunnableOnItsOwnThreadAfterAJoinTimeOut) {
  Gate gate;
  std::promise<pid_t> destroyedOn;
  auto probe = std::make_shared<Probe>("orphan", carrier, 1);
  probe->stepHook = [&gate](Probe&) { gate.wait.wait(); };
  probe->destroyed = [&](Probe&) { destroyedOn.set_value(static_cast<pid_t>(::gettid())); };
  probe->start();
  spinUntil([&] { return probe->steps > 0; });
  EXPECT_THROW(probe->join(), JoinTimeoutException);
  const pid_t loopThread = probe->loopTid;
  // Drops the test's last owner while the step is still blocked. From here on the loop thread's
  // own reference keeps the object alive, so its id had to be read before.
  probe.reset();
  gate.open();
  EXPECT_EQ(destroyedOn.get_future().get(), loopThread);
  // The detached thread still runs the base destructor; it must be gone before
  // the test's state is.
  const std::string task = "/proc/self/task/" + std::to_string(loopThread);
  spinUntil([&] { return ::access(task.c_str(), F_OK) != 0; });
}

TEST_F(RunnableTest, DestructorLogsALateChildInsteadOfThrowing) {
  test::LogCapture capture;
  logging::setLogLevel(logging::trace);
  Gate gate;
  auto child = std::make_shared<Probe>("late child", carrier, 1);
  child->stepHook = [&gate](Probe&) { gate.wait.wait(); };
  {
    // The parent is not started, yet addChild starts the child; leaving this block makes the
    // parent's destructor join it and run into the blocked step.
    auto parent = std::make_shared<Probe>("parent", carrier);
    parent->addChild(child);
    spinUntil([&] { return child->steps > 0; });
  }
  logging::setLogLevel(logging::status);
  EXPECT_TRUE(capture.contains("[debug] parent failed to join its children.")) << capture.text();
  EXPECT_TRUE(capture.contains("[trace] parent exiting.")) << capture.text();
  gate.open();
  spinUntil([&] { return !child->isRunning(); });
  child->join();
}

TEST_F(RunnableTest, LoopThreadAsksForItsStatusWhileAJoinWaits) {
  auto probe = std::make_shared<Probe>("status", carrier, 60000);
  bool stoppedSeen = false;
  bool runningSeen = false;
  // Runs on the loop thread while the test thread waits in join. The status calls must not wait
  // for that join, and p.join() on the loop's own thread must return, or the loop could not end.
  probe->stopHook = [&](Probe& p) {
    stoppedSeen = p.isStopped();
    runningSeen = p.isRunning();
    (void)p.threw();
    p.requestStop();
    p.join();
  };
  probe->start();
  spinUntil([&] { return probe->steps > 0; });
  EXPECT_NO_THROW(probe->join());
  EXPECT_TRUE(stoppedSeen);
  EXPECT_TRUE(runningSeen);
}

TEST_F(RunnableTest, ChildrenStartStopAndJoinWithTheirParent) {
  auto parent = std::make_shared<Probe>("parent", carrier);
  auto child = std::make_shared<Probe>("child", carrier);
  auto grandchild = std::make_shared<Probe>("grandchild", carrier);
  parent->startHook = [&](Probe& p) { p.addChild(child); };
  child->startHook = [&](Probe& p) { p.addChild(grandchild); };
  parent->start();
  spinUntil([&] { return grandchild->steps > 0; });

  parent->requestStop();
  EXPECT_TRUE(child->isStopped());
  EXPECT_TRUE(grandchild->isStopped());
  parent->join();
  for (Probe* p : {parent.get(), child.get(), grandchild.get()}) {
    EXPECT_FALSE(p->isRunning()) << p->label;
    EXPECT_EQ(p->stops, 1) << p->label;
  }
  std::ostringstream dump;
  parent->dumpLog(dump);
  // A successful join also removes the children from the parent.
  EXPECT_NE(dump.str().find("Children:       0"), std::string::npos);
}

TEST_F(RunnableTest, AddChildCases) {
  auto parent = std::make_shared<Probe>("parent", carrier);
  auto child = std::make_shared<Probe>("child", carrier);
  parent->addChild(nullptr);
  parent->addChild(child);
  parent->addChild(child);
  spinUntil([&] { return child->starts == 1; });
  std::ostringstream dump;
  parent->dumpLog(dump);
  // The null is ignored and the second add of the same child changes nothing, so one child is
  // listed.
  EXPECT_NE(dump.str().find("Children:       1"), std::string::npos);
  EXPECT_EQ(child->starts, 1) << "a running child is not started again";

  parent->requestStop();
  auto late = std::make_shared<Probe>("late", carrier);
  parent->addChild(late);
  EXPECT_FALSE(late->isRunning());
  parent->join();

  Probe unowned("unowned", carrier);
  auto orphan = std::make_shared<Probe>("orphan", carrier);
  try {
    unowned.addChild(orphan);
    ADD_FAILURE() << "nothing thrown";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Attempt to add a child Runnable from parent's ctor");
  }
  EXPECT_FALSE(orphan->isRunning());
}

TEST_F(RunnableTest, DumpLogOfAFreshRunnable) {
  auto probe = std::make_shared<Probe>("A", carrier);
  std::ostringstream out;
  // Starting with the flag off shows two things: dumpLog prints false instead of 0 by itself, and
  // it leaves the flag off afterwards.
  out << std::noboolalpha;
  probe->dumpLog(out);
  EXPECT_EQ(out.str(),
            "-- Runnable Log Data Start --------------------------"
            "\nRunnable:       A\nChildren:       0"
            "\nStatus:  Threw: false\n       Stopped: false\n       Running: false"
            "\n-- Runnable Log Data End   --------------------------");
  EXPECT_FALSE(out.flags() & std::ios_base::boolalpha);
}

// Removes the right to raise priorities from the calling thread only.
void dropNiceCapability() {
  // Version 3 passes capabilities in two 32-bit parts, so data has two entries and CAP_TO_INDEX
  // picks the one with CAP_SYS_NICE. The pid 0 means the calling thread. Reading first keeps the
  // other bits as they are when the set is written back.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

int ownNice() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST_F(RunnableTest, PriorityIsBestEffortAndThreadsCarryTheirName) {
  test::LogCapture capture;
  logging::setLogLevel(logging::debug);
  auto probe = std::make_shared<Probe>("prio", carrier);
  std::vector<int> nice;
  probe->startHook = [&](Probe& p) {
    dropNiceCapability();
    p.setPriorityOfCurrentThread(0);
    nice.push_back(ownNice());
    p.setPriorityOfCurrentThread(7);
    nice.push_back(ownNice());
    p.setPriorityOfCurrentThread(2);
    nice.push_back(ownNice());
  };
  const int testThreadNice = ownNice();
  probe->setPriorityOfCurrentThread(0);
  EXPECT_EQ(ownNice(), testThreadNice) << "a runnable that never started changes nothing";

  probe->start();
  probe->join();
  logging::setLogLevel(logging::status);
  EXPECT_FALSE(probe->threw());
  // The first call moves the thread to nice 10. Without the capability the calls with 7 and 2
  // leave it there, and a refusal is logged, not thrown.
  EXPECT_EQ(nice, (std::vector<int>{10, 10, 10}));
  // The name is padded to 15 characters: prio and 11 blanks.
  const std::regex refused(R"(.* \[0x[0-9a-f]{8}/prio {11}\] \[\d+\] \[debug\] Failed to change priority of runnable prio: QVException)");
  bool found = false;
  for (const auto& line : capture.lines()) {
    found = found || std::regex_match(line, refused);
  }
  EXPECT_TRUE(found) << capture.text();
}

}  // namespace
}  // namespace qvn::threading
