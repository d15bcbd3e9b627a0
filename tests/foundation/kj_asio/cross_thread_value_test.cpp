/*
 * Checks a value that one thread sets and promises on the test thread's kj loop wait for. Waiters
 * taken before a set get that value, and later ones get the newest. A failure is final, and
 * destroying the holder fails whoever still waits.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/kj_asio/cross_thread_value.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"

namespace qvn::kj_asio {
namespace {

using CrossThreadValueTest = test::KjLoopTest;

// Takes the promise by reference, but wait() consumes it, so each promise can be passed only once.
std::string failureOf(kj::Promise<int>& promise, kj::WaitScope& waitScope) {
  try {
    promise.wait(waitScope);
  } catch (const kj::Exception& e) {
    return e.getDescription().cStr();
  }
  return "no failure";
}

TEST_F(CrossThreadValueTest, WaitersResolveInOrderWithTheValueSetByAnotherThread) {
  CrossThreadValue<int> value;
  std::vector<int> order;
  // eagerlyEvaluate lets each continuation run as soon as the loop turns, without being waited on
  // itself. The test therefore waits on second before first and still expects 41 before 42.
  auto first = value.get().then([&](int v) { order.push_back(v * 10 + 1); }).eagerlyEvaluate(nullptr);
  auto second = value.get().then([&](int v) { order.push_back(v * 10 + 2); }).eagerlyEvaluate(nullptr);
  EXPECT_FALSE(first.poll(waitScope));
  std::thread producer([&value] { value.set(4); });
  producer.join();
  second.wait(waitScope);
  first.wait(waitScope);
  EXPECT_EQ(order, (std::vector<int>{41, 42}));
}

TEST_F(CrossThreadValueTest, LaterValuesReplaceEarlierOnesForLaterWaiters) {
  CrossThreadValue<int> value;
  auto early = value.get();
  value.set(1);
  value.set(2);
  // set(1) had already settled this waiter, so the later 2 does not reach it.
  EXPECT_EQ(early.wait(waitScope), 1);
  EXPECT_EQ(value.get().wait(waitScope), 2);
}

TEST_F(CrossThreadValueTest, FailureStaysOnceSet) {
  CrossThreadValue<int> value;
  auto waiting = value.get();
  value.setException(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::heapString("refused")));
  // Setting a value after a failure changes nothing, neither for the promise already waiting nor
  // for one taken later.
  value.set(3);
  auto later = value.get();
  EXPECT_EQ(failureOf(waiting, waitScope), "refused");
  EXPECT_EQ(failureOf(later, waitScope), "refused");

  CrossThreadValue<int> replaced;
  replaced.set(5);
  // The other direction does take effect: a failure replaces a stored value.
  replaced.setException(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::heapString("refused")));
  auto afterReplace = replaced.get();
  EXPECT_EQ(failureOf(afterReplace, waitScope), "refused");
}

TEST_F(CrossThreadValueTest, OrphanedWaitersGetTheirMessage) {
  auto value = std::make_unique<CrossThreadValue<int>>();
  auto first = value->get();
  auto second = value->get();
  // Destroys the holder while both promises are pending; each must be rejected, not left hanging.
  value.reset();
  for (auto* promise : {&first, &second}) {
    EXPECT_EQ(failureOf(*promise, waitScope), "Awaited value will not be produced.");
  }
}

}  // namespace
}  // namespace qvn::kj_asio
