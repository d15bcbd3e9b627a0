/*
 * Follows a kj loop thread through its life: start-up work, publishing the context to the creator,
 * running, stopping and joining. A test subclass swaps in its own launch step, so a launch can
 * succeed, reject, throw or ask for a stop. create returns once the loop is published, or throws
 * when the launch fails or a stop came first, and the last shared owner to go ends the thread. The
 * remaining tests cover the one context kept per thread and the handler that logs an escaped
 * failure and ends the process.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/exception.hpp"
#include "foundation/kj_asio/kj_io_context_thread.hpp"
#include "foundation/kj_asio/kj_terminating_exception_handler.hpp"
#include "foundation/kj_asio/thread_local_execution_context.hpp"
#include "foundation/logging/log_level.hpp"
#include "foundation/logging/log_setup.hpp"
#include "support/log_capture.hpp"

namespace qvn::kj_asio {
namespace {

using Launch = std::function<kj::Promise<utils::AnyMovable>(KjIoContextThread&)>;

// A loop thread whose start-up work the test supplies.
class Loop : public KjIoContextThread {
 public:
  // An empty launch falls back to the base class's own start-up work; propagateLaunchErrors
  // decides whether a failed launch ends the loop or is only logged.
  explicit Loop(Launch launch = {}, bool propagateLaunchErrors = true)
      : KjIoContextThread("capnp_conn", KjTerminatingExceptionHandler::instance(),
                          propagateLaunchErrors),
        launch_(std::move(launch)) {}

  // Written on the loop thread and read by the test thread, hence atomic.
  std::atomic<std::thread::id> loopThread{};

 protected:
  kj::Promise<utils::AnyMovable> launchTasks(IoProvider& ioProvider) override {
    loopThread = std::this_thread::get_id();
    return launch_ ? launch_(*this) : KjIoContextThread::launchTasks(ioProvider);
  }

 private:
  Launch launch_;
};

kj::Exception failed(const char* text) {
  return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::heapString(text));
}

TEST(KjIoContextThreadTest, CreateReturnsThePublishedLoopAndTheLastSharerJoinsIt) {
  // The test keeps its own pointer next to the owner, so isRunning can still be asked after the
  // last owner has gone. This pointer alone does not keep the thread running.
  auto loop = std::make_shared<Loop>();
  auto owner = KjIoContextThread::create(loop);
  std::thread::id ranOn;
  bool timerThere = false;
  (*owner)->contextInterface().executor->executeSync([&] {
    ranOn = std::this_thread::get_id();
    // The timer belongs to the loop, so it is read inside executeSync, on the loop's own thread.
    timerThere = (*owner)->getTimer().now() > kj::origin<kj::TimePoint>();
  });
  EXPECT_EQ(ranOn, loop->loopThread.load());
  EXPECT_NE(ranOn, std::this_thread::get_id());
  EXPECT_TRUE(timerThere);
  EXPECT_TRUE(loop->isRunning());
  auto sharer = owner;
  owner.reset();
  EXPECT_TRUE(loop->isRunning());
  // The thread must be finished when this returns: the next line checks it without waiting.
  sharer.reset();
  EXPECT_FALSE(loop->isRunning());
}

TEST(KjIoContextThreadTest, LaunchResultLivesUntilTheStop) {
  std::weak_ptr<int> launched;
  auto owner = KjIoContextThread::create(std::make_shared<Loop>([&](KjIoContextThread&) {
    auto resource = std::make_shared<int>(7);
    launched = resource;
    // The resource is moved into the result, so the loop holds the only strong reference and the
    // weak pointer shows how long the result is kept.
    return utils::AnyMovable(std::move(resource));
  }));
  EXPECT_FALSE(launched.expired());
  owner.reset();
  EXPECT_TRUE(launched.expired());
}

TEST(KjIoContextThreadTest, FailedLaunchReachesTheCreatorAndDoesNotEndTheProcess) {
  // A launch can fail in two ways, by returning a rejected promise or by throwing before it
  // returns one. Both must reach the creator as an Exception containing the original text.
  const struct {
    const char* how;
    Launch launch;
    const char* text;
  } cases[] = {
      {"broken promise", [](KjIoContextThread&) -> kj::Promise<utils::AnyMovable> { return failed("no route"); },
       "no route"},
      {"thrown", [](KjIoContextThread&) -> kj::Promise<utils::AnyMovable> { throw std::runtime_error("bad config"); },
       "bad config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto loop = std::make_shared<Loop>(c.launch);
    try {
      KjIoContextThread::create(loop);
      ADD_FAILURE() << "create returned";
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
    EXPECT_FALSE(loop->isRunning());
    // The failure was delivered to the creator and does not count as one that escaped the thread,
    // so the terminating handler is not used.
    EXPECT_FALSE(loop->threw());
    EXPECT_THROW(loop->contextInterface(), Exception) << "every later call rethrows";
  }
}

TEST(KjIoContextThreadTest, ALoopAskedToStopBeforeItStartsFailsTheCreator) {
  auto loop = std::make_shared<Loop>();
  // The request is remembered although no thread runs yet. create must then throw, since waiting
  // for a context that will not be published would block forever.
  loop->requestStop();
  try {
    KjIoContextThread::create(loop);
    ADD_FAILURE() << "create returned";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Event loop 'capnp_conn' was asked to stop before it started.");
  }
  EXPECT_FALSE(loop->isRunning());
}

TEST(KjIoContextThreadTest, WithoutPropagationAFailedLaunchIsLoggedAndTheLoopRunsOn) {
  qvn::test::LogCapture capture;
  logging::setLogLevel(logging::debug);
  auto loop = std::make_shared<Loop>([](KjIoContextThread&) -> kj::Promise<utils::AnyMovable> {
    return failed("no route");
  }, false);
  // Started by hand here, because create would pass the launch failure on to the test.
  auto owner = std::make_shared<threading::RunnableOwner<KjIoContextThread>>(loop);
  loop->start();
  // The context is still refused after a failed launch, although the loop itself keeps running.
  EXPECT_THROW(loop->contextInterface(), Exception);
  EXPECT_TRUE(loop->isRunning());
  owner.reset();
  logging::setLogLevel(logging::status);
  EXPECT_FALSE(loop->isRunning());
  EXPECT_TRUE(capture.contains(
      "Process launch failed. Exception will not be propagated further. Failure description: no route"))
      << capture.text();
}

TEST(KjIoContextThreadTest, StopBeforeTheStopPromiseIsTakenPublishesAndEnds) {
  auto loop = std::make_shared<Loop>([](KjIoContextThread& self) {
    // Asks for the stop from the loop thread, in the middle of the launch. The context is
    // published all the same, so create returns normally and the thread then ends by itself; join
    // needs no owner to be released first.
    self.requestStop();
    return utils::AnyMovable();
  });
  auto owner = KjIoContextThread::create(loop);
  EXPECT_NE((*owner)->contextInterface().ioProvider, nullptr);
  loop->join();
  EXPECT_FALSE(loop->isRunning());
  EXPECT_FALSE(loop->threw());
}

TEST(ThreadLocalExecutionContextTest, OnePerThreadWhileReferenced) {
  qvn::test::LogCapture capture;
  logging::setLogLevel(logging::trace);
  const ThreadLocalExecutionContext* first = nullptr;
  const ThreadLocalExecutionContext* again = nullptr;
  const ThreadLocalExecutionContext* other = nullptr;
  // A new thread starts without a context, whatever earlier tests left on the test thread.
  std::thread([&] {
    auto a = ThreadLocalExecutionContext::getOrCreate();
    auto b = ThreadLocalExecutionContext::getOrCreate();
    first = a.get();
    again = b.get();
    // Runs while a and b still hold the outer context. Had that been freed, its address could be
    // reused and the comparison of pointers would prove nothing.
    std::thread([&] { other = ThreadLocalExecutionContext::getOrCreate().get(); }).join();
  }).join();
  logging::setLogLevel(logging::status);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  // The joins fix the order of the records: create, reuse, then create again for the inner thread.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    "No KJ context in this thread. One will be created",
                                    "This thread already has a KJ context. Returning.",
                                    "No KJ context in this thread. One will be created",
                                }));
}

TEST(KjTerminatingExceptionHandlerTest, LogsTheEscapedFailureAsFatalAndEndsTheProcess) {
  // This style runs the test again in a new process for each death check and does not continue
  // from a fork, which matters in a program that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto& handler = KjTerminatingExceptionHandler::instance();
  // The console sink writes to standard error, where the death test reads.
  const auto handleWhileLogging = [&handler](const std::exception_ptr& exception) {
    // Called only inside the death checks, so logging is set up in the child process and stays off
    // in the parent, as the last check needs.
    logging::initLogging("qvTest", "", false);
    handler.handleException(exception);
  };
  EXPECT_DEATH(handleWhileLogging(std::make_exception_ptr(failed("loop broke"))),
               "\\[fatal\\] A fatal exception escaped from the kj context thread: loop broke");
  // Only a kj::Exception has its description logged; a runtime_error is recorded as unknown,
  // without its text.
  EXPECT_DEATH(handleWhileLogging(std::make_exception_ptr(std::runtime_error("x"))),
               "\\[fatal\\] A fatal unknown exception escaped from the kj context thread\\.");
  // With logging off the record goes nowhere.
  EXPECT_DEATH(handler.handleException(std::make_exception_ptr(failed("loop broke"))),
               ::testing::Not(::testing::HasSubstr("escaped from the kj context thread")));
}

}  // namespace
}  // namespace qvn::kj_asio
