/*
 * Exercises a signal whose wait() hands out promises and whose fire() resolves the ones
 * outstanding at that moment. The tests poll and wait on the fixture's waitScope, so signal and
 * waiters share one loop thread. They follow a waiter through its possible ends: resumed by a
 * fire, dropped beforehand, or failed because the signal holding it was destroyed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "foundation/kj_asio/kj_signal.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"

namespace qvn::kj_asio {
namespace {

using KjSignalTest = test::KjLoopTest;

TEST_F(KjSignalTest, FireResumesEveryWaiterOfThatMoment) {
  KjSignal signal;
  // A fire without waiters is not remembered: first, created after it, is still pending at the
  // first poll.
  signal.fire();
  auto first = signal.wait();
  auto second = signal.wait();
  EXPECT_FALSE(first.poll(waitScope));
  signal.fire();
  auto late = signal.wait();
  EXPECT_TRUE(first.poll(waitScope));
  EXPECT_TRUE(second.poll(waitScope));
  first.wait(waitScope);
  second.wait(waitScope);
  EXPECT_FALSE(late.poll(waitScope)) << "a waiter after the fire waits for the next one";
  signal.fire();
  late.wait(waitScope);
}

TEST_F(KjSignalTest, DroppedWaiterLeavesTheList) {
  KjSignal signal;
  auto kept = signal.wait();
  { auto dropped = signal.wait(); }
  EXPECT_EQ(signal.waiterCount(), 1U);
  auto afterwards = signal.wait();
  { auto last = signal.wait(); }
  // kept and afterwards remain, so dropping last removed its own entry and no other.
  EXPECT_EQ(signal.waiterCount(), 2U);
  signal.fire();
  EXPECT_EQ(signal.waiterCount(), 0U);
  kept.wait(waitScope);
  afterwards.wait(waitScope);
}

TEST_F(KjSignalTest, AMovedFromSignalRefusesUse) {
  KjSignal signal;
  KjSignal moved(std::move(signal));
  const std::string text = "The signal was moved from: it has no waiters to resume.";
  const std::vector<std::function<void()>> uses = {
      [&] { (void)signal.wait(); }, [&] { signal.fire(); }, [&] { (void)signal.waiterCount(); }};
  // Each use must throw by itself; ADD_FAILURE does not throw, so the loop goes on to the
  // remaining uses.
  for (const auto& use : uses) {
    try {
      use();
      ADD_FAILURE() << "the moved-from signal was used";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
  auto waiter = moved.wait();
  moved.fire();
  waiter.wait(waitScope);
}

TEST_F(KjSignalTest, DestroyedSignalFailsItsWaiters) {
  auto signal = std::make_unique<KjSignal>();
  auto first = signal->wait();
  auto second = signal->wait();
  KjSignal moved(std::move(*signal));
  signal.reset();
  // first and second come from the original object, third from its successor; the next line moves
  // all three on and destroys their last holder at the closing brace.
  auto third = moved.wait();
  { KjSignal gone(std::move(moved)); }
  for (auto* promise : {&first, &second, &third}) {
    try {
      promise->wait(waitScope);
      ADD_FAILURE() << "the waiter resumed";
    } catch (const kj::Exception& e) {
      EXPECT_EQ(e.getType(), kj::Exception::Type::FAILED);
      EXPECT_STREQ(e.getDescription().cStr(), "Awaited value will not be produced.");
    }
  }
}

}  // namespace
}  // namespace qvn::kj_asio
