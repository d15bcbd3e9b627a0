#include <gtest/gtest.h>

#include "foundation/kj_asio/kj_signal.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"

namespace qvn::kj_asio {
namespace {

using KjSignalTest = test::KjLoopTest;

TEST_F(KjSignalTest, FireResumesEveryWaiterOfThatMoment) {
  KjSignal signal;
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
  auto afterwards = signal.wait();
  signal.fire();
  kept.wait(waitScope);
  afterwards.wait(waitScope);
}

TEST_F(KjSignalTest, DestroyedSignalFailsItsWaiters) {
  auto signal = std::make_unique<KjSignal>();
  auto first = signal->wait();
  auto second = signal->wait();
  KjSignal moved(std::move(*signal));
  signal.reset();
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
