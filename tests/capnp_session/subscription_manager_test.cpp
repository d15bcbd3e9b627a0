#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capnp_session/session_fixture.hpp"
#include "capnp_session/subscription_manager.hpp"
#include "foundation/exception.hpp"

namespace qvn::capnp_session {
namespace {

using Paths = std::vector<std::string>;

const Paths kDemod0 = {"/dev1/demods/0/rate", "/dev1/demods/0/order", "/dev1/demods/0/sample"};

class SubscriptionManagerTest : public test::SessionTest {
 protected:
  ~SubscriptionManagerTest() noexcept override {}

  std::unique_ptr<SubscriptionManager> manager =
      std::make_unique<SubscriptionManager>(*connection, sink);

  std::size_t sent(const std::string& method) const {
    return static_cast<std::size_t>(
        std::count_if(kernel->requests.begin(), kernel->requests.end(),
                      [&method](const test::KernelRequest& r) { return r.method == method; }));
  }
  static bool unsubscribed(const std::string& failure) {
    return failure.find("Client requested to unsubscribe from node ") != std::string::npos;
  }
  bool notFound(kj_asio::Hopefully<void> result) {
    try {
      result.wait(waitScope).get();
    } catch (const ApiNotFoundException&) {
      return true;
    }
    return false;
  }
  bool notFound(kj_asio::Hopefully<Paths> result) {
    return notFound(kj::mv(result).ignoreResult());
  }
};

TEST_F(SubscriptionManagerTest, SubtreesSubscribeEachLeafOnce) {
  kernel->holdSubscribes = true;
  auto subscribing = manager->subscribe(NodePath("/dev1/demods/0"));
  while (kernel->heldSubscribes.size() < kDemod0.size()) {
    ASSERT_FALSE(subscribing.poll(waitScope));
  }
  EXPECT_EQ(kernel->requests.front().flags, 0x87u);
  kernel->releaseSubscribes();
  subscribing.wait(waitScope).get();
  EXPECT_EQ(sent("subscribe"), 3u);

  kernel->holdSubscribes = false;
  manager->subscribe(NodePath("/dev1/demods/0/rate")).wait(waitScope).get();
  EXPECT_EQ(sent("subscribe"), 3u);

  push("/dev1/demods/0/sample", {"/dev1/demods/0/sample"});
  EXPECT_EQ(sink.values.size(), 1u);

  EXPECT_TRUE(notFound(manager->subscribe(NodePath("/dev1/nothing"))));
  EXPECT_EQ(sent("subscribe"), 3u);

  // A leaf that fails leaves the others subscribed.
  kernel->refusedSubscriptions["/dev1/demods/1/rate"] = 0x8000;
  EXPECT_THROW(manager->subscribe(NodePath("/dev1")).wait(waitScope).get(), ApiServerException);
  EXPECT_EQ(sent("subscribe"), 5u);
  push("/dev1/oscs/0/freq", {"/dev1/oscs/0/freq"});
  EXPECT_EQ(sink.values.size(), 2u);
}

TEST_F(SubscriptionManagerTest, OverlappingSubscribesOfOneLeafKeepTheFirstToken) {
  kernel->holdSubscribes = true;
  auto first = manager->subscribe(NodePath("/dev1/oscs/0/freq"));
  auto second = manager->subscribe(NodePath("/dev1/oscs/0/freq"));
  while (kernel->heldSubscribes.size() < 2) {
    ASSERT_FALSE(first.poll(waitScope));
  }
  kernel->releaseSubscribes();
  first.wait(waitScope).get();
  second.wait(waitScope).get();
  EXPECT_EQ(sent("subscribe"), 2u);
  push("/dev1/oscs/0/freq", {"/dev1/oscs/0/freq"}, 0);
  EXPECT_TRUE(unsubscribed(pushFailure("/dev1/oscs/0/freq", {"/dev1/oscs/0/freq"}, 1)));
  EXPECT_EQ(sink.values.size(), 1u);
}

TEST_F(SubscriptionManagerTest, UnsubscribeEndsDeliveriesAtOnceAndTellsTheKernelLater) {
  manager->subscribe(NodePath("/dev1/demods/0/rate")).wait(waitScope).get();
  manager->subscribe(NodePath("/dev1/demods/0/sample")).wait(waitScope).get();

  auto ending = manager->unsubscribe(NodePath("/dev1/demods/0"));
  const Paths ended = ending.wait(waitScope).get();
  EXPECT_EQ(ended, (Paths{"/dev1/demods/0/rate", "/dev1/demods/0/sample"}));
  EXPECT_EQ(kernel->requests[kernel->requests.size() - 1].flags, 0xA7u);
  EXPECT_TRUE(unsubscribed(pushFailure("/dev1/demods/0/rate", {"/dev1/demods/0/rate"})));
  EXPECT_TRUE(sink.values.empty());
  waitScope.poll();
  ASSERT_EQ(sent("unsubscribe"), 1u);
  EXPECT_EQ(kernel->requests.back().paths, ended);

  const std::size_t requests = kernel->requests.size();
  EXPECT_TRUE(manager->unsubscribe(NodePath("/dev1/*")).wait(waitScope).get().empty());
  EXPECT_TRUE(manager->unsubscribe(NodePath("/dev1/oscs")).wait(waitScope).get().empty());
  EXPECT_TRUE(notFound(manager->unsubscribe(NodePath("/dev1/nothing"))));
  waitScope.poll();
  EXPECT_EQ(sent("unsubscribe"), 1u);
  EXPECT_EQ(kernel->requests.size(), requests + 5);
}

TEST_F(SubscriptionManagerTest, DestructionEndsDeliveriesAndSendsNothing) {
  manager->subscribe(NodePath("/dev1/oscs/0/freq")).wait(waitScope).get();
  const std::size_t requests = kernel->requests.size();
  manager = nullptr;
  EXPECT_TRUE(unsubscribed(pushFailure("/dev1/oscs/0/freq", {"/dev1/oscs/0/freq"})));
  EXPECT_TRUE(sink.values.empty());
  EXPECT_EQ(kernel->requests.size(), requests);
}

}  // namespace
}  // namespace qvn::capnp_session
