/*
 * Runs the same kinds of work through executors bound to the calling thread's kj loop and through
 * one bound to a separate loop thread. The fixture gives the test thread a loop to wait on and
 * starts a second loop thread that the dedicated executors share. The tests fix where and when
 * work runs, how failures travel back, and what happens to waiters when the loop stops, is
 * interrupted or never starts. Ownership matters throughout: the loop thread lives as long as some
 * executor or the fixture holds its owner.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <kj/timer.h>

#include "foundation/exception.hpp"
#include "foundation/kj_asio/any_executor.hpp"
#include "foundation/kj_asio/delay_for.hpp"
#include "foundation/kj_asio/executors.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"
#include "foundation/kj_asio/kj_terminating_exception_handler.hpp"
#include "foundation/threading/interruption.hpp"

namespace qvn::kj_asio {
namespace {

using LoopOwner = std::shared_ptr<threading::RunnableOwner<KjIoContextThread>>;

LoopOwner startLoop() {
  return KjIoContextThread::create("capnp_conn", KjTerminatingExceptionHandler::instance());
}

// executeSync returns only after the lambda has run on the loop, so id can be captured by
// reference.
std::thread::id loopThreadOf(const LoopOwner& owner) {
  std::thread::id id;
  (*owner)->contextInterface().executor->executeSync([&id] { id = std::this_thread::get_id(); });
  return id;
}

// Only kj::Exception is turned into text; other types pass through and fail the test.
std::string kjFailureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const kj::Exception& e) {
    return e.getDescription().cStr();
  }
  return "no kj::Exception";
}

class ExecutorsTest : public test::KjLoopTest {
 protected:
  ~ExecutorsTest() noexcept override {}
  // Each test gets a fresh loop thread, so stopping it or moving this member away does not affect
  // other tests.
  LoopOwner loop = startLoop();
};

TEST_F(ExecutorsTest, ThreadLocalOptionsDifferInWhenAsyncWorkRuns) {
  ThreadLocalExecutor<0> deferred(ThreadLocalExecutionContext::getOrCreate());
  ThreadLocalExecutor<1> immediate(ThreadLocalExecutionContext::getOrCreate());
  bool ran = false;
  // Option 0 only queues the work, so ran stays false until the wait below turns the loop.
  auto later = deferred.executeAsync([&ran] { ran = true; });
  EXPECT_FALSE(ran);
  later.wait(waitScope).get();
  EXPECT_TRUE(ran);
  ran = false;
  // Option 1 runs the work inside the call, so ran is true before anything is waited on.
  auto now = immediate.executeAsync([&ran] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(now.poll(waitScope));
  EXPECT_FALSE(deferred.runsImmediately());
  EXPECT_TRUE(immediate.runsImmediately());
  // getOrCreate on the same thread hands out the context the fixture already holds, hence the
  // equal addresses.
  EXPECT_EQ(&deferred.getIoProvider(), context.get());
}

TEST_F(ExecutorsTest, AsyncFailuresArriveAsResultsOnEveryKind) {
  ThreadLocalExecutor<0> deferred(ThreadLocalExecutionContext::getOrCreate());
  ThreadLocalExecutor<1> immediate(ThreadLocalExecutionContext::getOrCreate());
  DedicatedThreadExecutor dedicated(loop);
  auto fail = [] { throw QVTimeoutException("late"); };
  // No failure may leave executeAsync itself, not even for the immediate kind that runs the work
  // inside the call; otherwise building this array would throw out of the test. The original type
  // survives the trip, also from the other thread.
  Hopefully<void> results[] = {deferred.executeAsync(fail), immediate.executeAsync(fail),
                               dedicated.executeAsync(fail)};
  for (auto& result : results) {
    EXPECT_THROW(result.wait(waitScope).get(), QVTimeoutException);
  }
}

TEST_F(ExecutorsTest, DedicatedWorkRunsOnTheLoopThread) {
  DedicatedThreadExecutor dedicated(loop);
  const std::thread::id loopThread = loopThreadOf(loop);
  ASSERT_NE(loopThread, std::this_thread::get_id());
  std::thread::id syncOn, asyncOn, waitedOn;
  dedicated.executeSync([&] { syncOn = std::this_thread::get_id(); });
  dedicated.executeAsync([&] { asyncOn = std::this_thread::get_id(); }).wait(waitScope).get();
  // Blocks the test thread until the promise made on the loop has settled, which keeps the
  // captured references valid for the continuation that runs after the 1 ms delay.
  dedicated.executeAndWait([&]() -> kj::Promise<void> {
    return delayFor(dedicated.getIoProvider().getTimer(), 1).then([&] {
      waitedOn = std::this_thread::get_id();
    });
  });
  EXPECT_EQ(syncOn, loopThread);
  EXPECT_EQ(asyncOn, loopThread);
  EXPECT_EQ(waitedOn, loopThread);
  EXPECT_FALSE(dedicated.runsImmediately());
}

TEST_F(ExecutorsTest, BlockingDedicatedCallsThrowFailuresAsKjExceptions) {
  DedicatedThreadExecutor dedicated(loop);
  // A foreign exception is turned into a kj::Exception whose description has to contain the
  // original text, so the test searches for it. A kj::Exception, as below, keeps its description
  // exactly.
  EXPECT_NE(kjFailureOf([&] { dedicated.executeSync([] { throw std::runtime_error("sync boom"); }); })
                .find("sync boom"),
            std::string::npos);
  EXPECT_EQ(kjFailureOf([&] {
              dedicated.executeAndWait([]() -> kj::Promise<void> {
                return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                                     kj::heapString("wait boom"));
              });
            }),
            "wait boom");
}

TEST_F(ExecutorsTest, ConcurrentWaitersEachGetTheirOwnOutcome) {
  DedicatedThreadExecutor dedicated(loop);
  const int kThreads = 6;
  const int kCalls = 300;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // A different number for every call: thread 2 at call 5 expects 605. A waiter released too
        // early still holds -1, and an unexpected failure gives -2, so both are counted as wrong.
        const int expected = t * kCalls + i;
        int result = -1;
        // Some settle on a later turn, some at once, some fail.
        try {
          dedicated.executeAndWait([&result, expected, i]() -> kj::Promise<void> {
            if (i % 3 == 2) {
              return kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__,
                                  kj::heapString("odd one"));
            }
            auto settled = i % 3 == 0 ? kj::Promise<void>(kj::READY_NOW) : kj::evalLater([] {});
            return settled.then([&result, expected] { result = expected; });
          });
        } catch (const kj::Exception&) {
          // Every third call is meant to fail: for i = 5, 5 % 3 is 2, and the exception is the
          // right outcome.
          result = i % 3 == 2 ? expected : -2;
        }
        // Each thread writes only its own element, so no lock is needed, and the totals are read
        // after the joins.
        wrong[t] += result == expected ? 0 : 1;
      }
    });
  }
  for (auto& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

TEST_F(ExecutorsTest, AWaiterIsReleasedWhenTheLoopEndsAndLaterWorkIsRefused) {
  DedicatedThreadExecutor dedicated(loop);
  std::atomic<bool> started{false};
  std::string failure;
  std::thread caller([&] {
    failure = kjFailureOf([&] {
      dedicated.executeAndWait([&]() -> kj::Promise<void> {
        started = true;
        return kj::NEVER_DONE;
      });
    });
  });
  // The stop must come while the work is already on the loop. Stopping earlier could have the call
  // refused with the other message, the one checked last.
  while (!started) {
    std::this_thread::yield();
  }
  (*loop)->requestStop();
  caller.join();
  EXPECT_EQ(failure, "Executor's event loop exited before cross-thread event could complete");
  // The loop is gone by now, so new work is turned away at once with its own text instead of
  // waiting.
  EXPECT_EQ(kjFailureOf([&] {
              dedicated.executeAndWait([] { return kj::Promise<void>(kj::READY_NOW); });
            }),
            "Executor's event loop has exited");
}

// Read by a check that takes no arguments, so it sits at namespace scope, and atomic because
// another thread sets it. It stays true after the test, which clears it on entry.
std::atomic<bool> interruptNow{false};

void interruptWhenAsked() {
  if (interruptNow) {
    BOOST_THROW_EXCEPTION(threading::InterruptedException("interrupted"));
  }
}

// A front end's check that ends the wait (Ctrl-C) has the waited work
// cancelled on the loop before the waiter returns; the loop goes on.
TEST_F(ExecutorsTest, AnInterruptedWaiterCancelsItsWorkAndTheLoopGoesOn) {
  DedicatedThreadExecutor dedicated(loop);
  std::atomic<bool> started{false};
  bool dropped = false;
  interruptNow = false;
  std::thread interrupter([&] {
    // Holds the interruption back until the work runs on the loop, so that there is something to
    // cancel.
    while (!started) {
      std::this_thread::yield();
    }
    interruptNow = true;
  });
  {
    // The check has to go out of scope before the second executeAndWait, because interruptNow is
    // still true and would end that wait as well.
    const threading::ScopedInterruptionCheck check(&interruptWhenAsked);
    EXPECT_THROW(dedicated.executeAndWait([&]() -> kj::Promise<void> {
      started = true;
      // The attached object is destroyed together with the promise, so dropped records the
      // cancellation. It is a plain bool set on the loop thread, which relies on the cancellation
      // finishing before the waiter returns.
      return kj::Promise<void>(kj::NEVER_DONE).attach(kj::defer([&dropped] { dropped = true; }));
    }),
                 threading::InterruptedException);
  }
  interrupter.join();
  EXPECT_TRUE(dropped);
  int value = 0;
  dedicated.executeAndWait([&value]() -> kj::Promise<void> {
    value = 7;
    return kj::READY_NOW;
  });
  EXPECT_EQ(value, 7);
}

TEST_F(ExecutorsTest, ExecuteReturnsTheValueOrRethrowsTheCarriedFailure) {
  for (AsyncBehavior behavior : {AsyncBehavior(ThreadLocalDeferred), AsyncBehavior(ThreadLocalImmediate),
                                 AsyncBehavior(loop)}) {
    SCOPED_TRACE(behavior.index());
    AnyExecutor executor = makeExecutor(behavior);
    AnyExecutor copy = executor;
    EXPECT_EQ(copy.execute([] { return Hopefully<int>(utils::ts::ExceptionOr<int>(42)); }), 42);
    // The failure travels inside the result, so it comes back as QVIOException for all three
    // behaviors and not as a kj::Exception.
    EXPECT_THROW(executor.execute([] {
      return Hopefully<int>(utils::ts::ExceptionOr<int>(std::make_exception_ptr(QVIOException("io"))));
    }),
                 QVIOException);
    EXPECT_NO_THROW(executor.execute([] { return Hopefully<void>(utils::ts::ExceptionOr<void>()); }));
  }
}

TEST_F(ExecutorsTest, AMovedFromExecutorRefusesUse) {
  AnyExecutor executor = makeExecutor(AsyncBehavior(ThreadLocalImmediate));
  AnyExecutor moved = std::move(executor);
  const std::string text = "The executor was moved from: it has nothing to run work on.";
  for (const auto& use : std::vector<std::function<void()>>{
           [&] { executor.executeSync([] {}); },
           [&] { (void)executor.getIoProvider(); },
           [&] { executor.execute([] { return Hopefully<int>(utils::ts::ExceptionOr<int>(1)); }); },
       }) {
    try {
      use();
      ADD_FAILURE() << "the moved-from executor was used";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  // Copying an emptied executor gives another empty one that refuses in the same way, while the
  // target of the move goes on working.
  AnyExecutor copy = executor;
  EXPECT_THROW(copy.executeSync([] {}), Exception);
  EXPECT_EQ(moved.execute([] { return Hopefully<int>(utils::ts::ExceptionOr<int>(2)); }), 2);
}

TEST_F(ExecutorsTest, UnknownOptionOrMissingThreadIsRefused) {
  try {
    // The cast makes a value outside the options used above, to reach the refusal of unknown ones.
    makeExecutor(AsyncBehavior(static_cast<AsyncBehaviorOption>(2)));
    ADD_FAILURE() << "option 2 accepted";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unrecognized async behavior option");
  }
  EXPECT_THROW(makeExecutor(AsyncBehavior(LoopOwner())), Exception);
}

TEST_F(ExecutorsTest, TheLastExecutorCopyStopsTheLoopThread) {
  // A weak pointer, so the test itself does not keep the thread's object alive. Moving loop below
  // gives up the fixture's share too, leaving the two executors as the only holders.
  std::weak_ptr<threading::Runnable> thread = (*loop)->weak_from_this();
  auto first = std::make_unique<AnyExecutor>(makeExecutor(AsyncBehavior(std::move(loop))));
  auto second = std::make_unique<AnyExecutor>(*first);
  first.reset();
  EXPECT_TRUE(thread.lock()->isRunning());
  EXPECT_EQ(second->execute([] { return Hopefully<int>(utils::ts::ExceptionOr<int>(1)); }), 1);
  second.reset();
  EXPECT_TRUE(thread.expired()) << "the loop thread let go of its runnable";
}

TEST_F(ExecutorsTest, WaitersOfALoopThatNeverStartedFail) {
  // Built directly and not through create, so the thread is never started and queued work stays
  // pending.
  auto idle = std::make_shared<threading::RunnableOwner<KjIoContextThread>>(
      std::make_shared<KjIoContextThread>("idle", KjTerminatingExceptionHandler::instance(), true));
  auto executor = std::make_unique<DedicatedThreadExecutor>(std::move(idle));
  auto pending = executor->executeAsync([] {});
  EXPECT_FALSE(pending.poll(waitScope));
  // The executor holds the only owner, since idle was moved into it. Dropping it must reject the
  // pending promise, or the wait below would never end.
  executor.reset();
  EXPECT_EQ(kjFailureOf([&] { pending.wait(waitScope); }), "Awaited value will not be produced.");
}

TEST(DelayForTest, ResolvesWhenTheDelayHasPassed) {
  kj::EventLoop eventLoop;
  kj::WaitScope waitScope(eventLoop);
  // The delay starts somewhere between before and after. If these were 100 and 103 ms, the 50 ms
  // delay would end between 150 and 153: not yet due at 149, surely due at 153.
  const kj::TimePoint before = kj::systemPreciseMonotonicClock().now();
  kj::TimerImpl timer(before);
  auto delayed = delayFor(timer, 50);
  const kj::TimePoint after = kj::systemPreciseMonotonicClock().now();
  // The largest delay must not overflow into a time already past, and a negative one must resolve
  // instead of being refused.
  auto never = delayFor(timer, std::numeric_limits<std::int64_t>::max());
  auto immediate = delayFor(timer, -1);
  timer.advanceTo(before + 49 * kj::MILLISECONDS);
  EXPECT_FALSE(delayed.poll(waitScope));
  timer.advanceTo(after + 50 * kj::MILLISECONDS);
  EXPECT_TRUE(delayed.poll(waitScope));
  EXPECT_TRUE(immediate.poll(waitScope));
  EXPECT_FALSE(never.poll(waitScope));
}

}  // namespace
}  // namespace qvn::kj_asio
