/*
 * Checks the record of subscriptions that the manager keeps on top of a session connection. It
 * resolves a path to leaves by a listing, subscribes those it does not hold yet, and ends them on
 * unsubscribe or on its own destruction. Delayed and dropped replies widen the moments in which
 * requests overlap. What reaches the sink shows which subscriptions are alive, and the recorded
 * requests show what the kernel was told.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "capnp_session/session_fixture.hpp"
#include "capnp_session/subscription_manager.hpp"
#include "foundation/exception.hpp"

namespace qvn::capnp_session {
// Named, so that batched builds keep each file's helpers apart.
namespace subscription_manager_cases {

using namespace std::chrono_literals;
using Paths = std::vector<std::string>;

const std::string kFreq = "/dev2345/oscs/0/freq";
const std::string kRate = "/dev2345/demods/0/rate";

class SubscriptionManagerTest : public test::SessionTest {
 protected:
  ~SubscriptionManagerTest() noexcept override {}

  // Built after the base fixture and destroyed before it, so the base's connection and sink are
  // there for the manager's whole life.
  std::unique_ptr<SubscriptionManager> manager =
      std::make_unique<SubscriptionManager>(*connection, sink);

  void delayReplies(std::chrono::milliseconds delay) {
    simserver::CapnpFaults faults;
    faults.replyDelay = delay;
    setFaults(faults);
  }
  bool listedWith(std::uint32_t flags) {
    const auto received = requests();
    return std::any_of(received.begin(), received.end(), [flags](const auto& request) {
      return request.method == "listNodes" && request.flags == flags;
    });
  }
  // A change of the node reaches the sink as the one new value.
  bool changeArrives(const std::string& path, double value) {
    const std::size_t values = sink.values.size();
    write(path, value);
    return waitFor([&] { return sink.values.size() > values; }) &&
           sink.values.size() == values + 1 && sink.values.back().path == path;
  }
  // Only the not-found exception becomes true. Success gives false, and any other failure leaves
  // the function and fails the test.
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
  // Every leaf's request is with the kernel before the first is answered.
  // The leaves of the simulated PLXLI's demodulator 0.
  constexpr std::size_t kDemodLeaves = 9;
  delayReplies(500ms);
  auto subscribing = manager->subscribe(NodePath("/dev2345/demods/0"));
  // poll() turns the event loop without blocking. The delay keeps the subscribe from finishing
  // before all nine requests have been seen.
  while (sent("subscribe") < kDemodLeaves) {
    ASSERT_FALSE(subscribing.poll(waitScope));
  }
  EXPECT_TRUE(listedWith(0x87));
  subscribing.wait(waitScope).get();
  EXPECT_EQ(sent("subscribe"), kDemodLeaves);

  delayReplies(0ms);
  // This leaf is already held through its subtree, so no further request may go out and a change
  // must still arrive once.
  manager->subscribe(NodePath(kRate)).wait(waitScope).get();
  EXPECT_EQ(sent("subscribe"), kDemodLeaves);
  EXPECT_TRUE(changeArrives(kRate, 2000));

  EXPECT_TRUE(notFound(manager->subscribe(NodePath("/dev2345/nothing"))));
  EXPECT_EQ(sent("subscribe"), kDemodLeaves);

  // A leaf that fails leaves the others subscribed.
  simserver::CapnpFaults faults;
  faults.refusedPaths = {"/dev2345/oscs/1/freq"};
  setFaults(faults);
  EXPECT_THROW(manager->subscribe(NodePath("/dev2345/oscs")).wait(waitScope).get(),
               ApiServerException);
  // Both freq leaves were requested, 9 + 2 = 11 in all, although one of them was refused.
  EXPECT_EQ(sent("subscribe"), kDemodLeaves + 2);
  EXPECT_TRUE(changeArrives(kFreq, 3000));
  EXPECT_TRUE(pushFailures().empty());
}

TEST_F(SubscriptionManagerTest, OverlappingSubscribesOfOneLeafKeepTheFirstToken) {
  // The delay keeps the first subscribe unanswered while the second starts, so neither finds the
  // leaf held and both send a request.
  delayReplies(300ms);
  auto first = manager->subscribe(NodePath(kFreq));
  auto second = manager->subscribe(NodePath(kFreq));
  while (sent("subscribe") < 2) {
    // Polling the first future turns the shared loop, which moves the second one forward as well.
    ASSERT_FALSE(first.poll(waitScope));
  }
  first.wait(waitScope).get();
  second.wait(waitScope).get();
  EXPECT_EQ(sent("subscribe"), 2u);
  // The kernel pushes through the first handle only.
  delayReplies(0ms);
  EXPECT_TRUE(changeArrives(kFreq, 2000));
  EXPECT_TRUE(pushFailures().empty());
}

TEST_F(SubscriptionManagerTest, UnsubscribeEndsDeliveriesAtOnceAndTellsTheKernelLater) {
  manager->subscribe(NodePath(kRate)).wait(waitScope).get();
  manager->subscribe(NodePath("/dev2345/demods/0/sample")).wait(waitScope).get();
  manager->subscribe(NodePath(kFreq)).wait(waitScope).get();

  // The kernel never answers the unsubscribe; the call does not wait for it.
  delayReplies(300ms);
  auto ending = manager->unsubscribe(NodePath("/dev2345/demods/0"));
  // These are the flags of the subscribing listing, 0x87, plus 0x20, the bit for which
  // TestKernel::list() returns subscribed leaves only. Dropping may begin only once this listing
  // is with the kernel; otherwise the listing would be lost and not the unsubscribe behind it.
  ASSERT_TRUE(waitFor([&] { return listedWith(0xA7); }));
  simserver::CapnpFaults dropping;
  dropping.drop = true;
  setFaults(dropping);
  const Paths ended = ending.wait(waitScope).get();
  EXPECT_EQ(ended, (Paths{"/DEV2345/DEMODS/0/RATE", "/DEV2345/DEMODS/0/SAMPLE"}));
  ASSERT_TRUE(waitFor([&] { return sent("unsubscribe") == 1; }));
  EXPECT_EQ(requests().back().paths, ended);
  setFaults({});

  // The dropped request left the kernel subscribed, but no value reaches
  // the sink any more.
  double rate = 3000;
  // A different rate at each run of the lambda makes the still subscribed kernel push again.
  ASSERT_TRUE(pushesFail([&] { write(kRate, rate += 100); }));
  EXPECT_TRUE(sink.values.empty());
  // A leaf outside the ended subtree keeps delivering.
  EXPECT_TRUE(changeArrives(kFreq, 4000));

  const std::size_t before = requests().size();
  // The manager holds nothing under these paths, so no unsubscribe is sent. An existing path gives
  // an empty list, a missing one the not-found exception.
  EXPECT_TRUE(manager->unsubscribe(NodePath("/dev2345/demods/*")).wait(waitScope).get().empty());
  EXPECT_TRUE(manager->unsubscribe(NodePath("/dev2345/demods/1")).wait(waitScope).get().empty());
  EXPECT_TRUE(notFound(manager->unsubscribe(NodePath("/dev2345/nothing"))));
  // Lets a request still waiting in the loop go out before the counts are taken.
  waitScope.poll();
  EXPECT_EQ(sent("unsubscribe"), 1u);
  EXPECT_EQ(requests().size(), before + 5);
}

TEST_F(SubscriptionManagerTest, DestructionEndsDeliveriesAndSendsNothing) {
  manager->subscribe(NodePath(kFreq)).wait(waitScope).get();
  const std::size_t before = requests().size();
  // The connection stays open, so the failing push below is due to the manager alone.
  manager = nullptr;
  double value = 2000;
  ASSERT_TRUE(pushesFail([&] { write(kFreq, ++value); }));
  EXPECT_NE(pushFailures().front().find("Client requested to unsubscribe from node"),
            std::string::npos);
  EXPECT_TRUE(sink.values.empty());
  EXPECT_EQ(requests().size(), before);
}

}  // namespace subscription_manager_cases
}  // namespace qvn::capnp_session
