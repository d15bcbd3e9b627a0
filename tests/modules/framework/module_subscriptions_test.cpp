/*
 * Exercises how a module tracks subscriptions to device nodes, for its user and for itself,
 * against a simulated server. A subscribe or unsubscribe runs on the module's worker, which
 * updates the entry for the node, calls the test module's hooks and tells the server. The tests
 * then compare three views: the calls the module recorded, a snapshot of the entry, and the
 * server's own list of subscribed nodes. Session calls made while the worker runs also go through
 * onWorker, so that a single thread uses the session.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/algorithm/string/predicate.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "connection_factory/brief_binmsg.hpp"
#include "foundation/exception.hpp"
#include "modules/framework/test_module.hpp"
#include "paths/node_paths.hpp"
#include "session/client_session.hpp"
#include "simserver/sim_server.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::failure;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kSample = "/dev2345/demods/0/sample";

// A test module over its own session, connected to a simulated server.
struct ModuleOnSimServer {
  // The session is connected inside the initializer of module, by way of the comma operator,
  // because the module is to be built over a live connection.
  ModuleOnSimServer()
      : session("127.0.0.1", server.port(),
                test::makeBinmsgWithHelloLimit(std::chrono::seconds(10)), 6),
        module((session.connect(), std::make_shared<test::TestModule>(carrier, session))) {
    module->start();
  }
  // The worker uses the session and the carrier, so it has to be stopped and joined before the
  // members are destroyed.
  ~ModuleOnSimServer() {
    module->requestStop();
    module->join();
  }

  // The nodes the server has subscribed for the session (listing flag 32).
  std::vector<std::string> serverSubscribed() {
    std::vector<std::string> leaves;
    for (const std::string& path : module->onWorker(
             [&] { return session.listNodes(NodePaths(NodePath("/dev2345")), 2 | 32 | 1); })) {
      // The length is checked first because size() - 7 is unsigned and would wrap for a shorter
      // path; "/sample" has 7 characters.
      if (path.size() > 7 && path.compare(path.size() - 7, 7, "/sample") == 0) {
        leaves.push_back(path);
      }
    }
    return leaves;
  }
  // Calls recorded since the last look.
  std::vector<std::string> newCalls() {
    // Returns the calls after position `seen` and moves it to the end. Tests also call this and
    // ignore the result, to drop what their setup recorded.
    std::vector<std::string> all = module->calls();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    return fresh;
  }

  // The order matters: the session needs the server's port, and the module needs both the carrier
  // and the session. Destruction runs the other way round.
  simserver::SimServer server;
  threading::ExceptionCarrier carrier{16};
  ClientSession session;
  std::shared_ptr<test::TestModule> module;
  std::size_t seen = 0;
};

TEST(ModuleSubscriptionsTest, DevicePathsGoToTheServerAndParameterPathsStayHere) {
  ModuleOnSimServer f;
  // A path without a device names the module's own parameters, so the server must not hear of it.
  f.module->subscribe("save/*");
  EXPECT_THAT(f.serverSubscribed(), IsEmpty());
  f.module->unsubscribe("save/*");
  PathNodeMap read;
  f.module->read(read);
  EXPECT_EQ(read.count("/save/directory"), 0U);
  EXPECT_EQ(read.count("/type"), 1U);

  f.module->subscribe(kSample);
  EXPECT_THAT(f.serverSubscribed(), ElementsAre(kSample));
  EXPECT_THAT(f.newCalls(), ElementsAre("subscribe " + kSample, "onSubscribe " + kSample));
  auto event = std::make_unique<QVEvent>();
  event->value = event->data;
  bool got = false;
  // Other events may arrive first, so polling goes on until one for the sample node comes, with at
  // most 50 tries. The path is compared without regard to case.
  for (int i = 0; i < 50 && !got; ++i) {
    got = f.module->onWorker([&] { return f.session.pollEvent(*event, 100); }) &&
          boost::algorithm::iequals(std::string(event->path), kSample);
  }
  EXPECT_TRUE(got);
  EXPECT_EQ(event->valueType, QV_VALUE_TYPE_DEMOD_SAMPLE);
}

// One node carries two separate interests, the user's and the module's own. The entry and the
// server subscription last until both are gone.
TEST(ModuleSubscriptionsTest, UserAndInternalInterestAreCountedApart) {
  ModuleOnSimServer f;
  f.module->selectors[kSample] = 7;
  f.module->subscribe(kSample);
  test::SubscriptionView view = f.module->subscriptionOf(kSample);
  EXPECT_TRUE(view.hasUser);
  EXPECT_FALSE(view.hasInternal);
  EXPECT_THAT(view.selectors, ElementsAre(7U));

  // Changed between the two subscribes so that the selector in the entry tells which handler is in
  // force.
  f.module->selectors[kSample] = 9;
  f.module->subscribeInternally(kSample);
  view = f.module->subscriptionOf(kSample);
  EXPECT_TRUE(view.hasUser);
  EXPECT_TRUE(view.hasInternal);
  // The state changed (user to both): the new handler takes over.
  EXPECT_THAT(view.selectors, ElementsAre(9U));
  f.newCalls();

  f.module->unsubscribe(kSample);
  view = f.module->subscriptionOf(kSample);
  EXPECT_TRUE(view.exists);
  EXPECT_FALSE(view.hasUser);
  EXPECT_TRUE(view.hasInternal);
  // The hook hears of the user's release although the node stays, and it still gets the handler,
  // since the internal interest keeps the entry.
  EXPECT_THAT(f.newCalls(), ElementsAre("onUnsubscribe " + kSample + " handler"));
  EXPECT_THAT(f.serverSubscribed(), ElementsAre(kSample));

  f.module->unsubscribeInternally(kSample);
  EXPECT_FALSE(f.module->subscriptionOf(kSample).exists);
  EXPECT_THAT(f.newCalls(), ElementsAre("onUnsubscribe " + kSample + " handler internal"));
  EXPECT_THAT(f.serverSubscribed(), IsEmpty());
}

// A node the module turns down is still remembered, without signals, so that the later release
// finds an entry to remove.
TEST(ModuleSubscriptionsTest, RejectedNodeKeepsAnEmptyEntryUntilReleased) {
  ModuleOnSimServer f;
  // The hook looks up the node path alone, so rejecting the node also rejects its signal ".x".
  f.module->rejected.insert(kSample);
  test::LogCapture log;
  f.module->subscribe(kSample + ".x");
  EXPECT_TRUE(log.contains("Subscription to " + kSample + ".x rejected by the module."));
  test::SubscriptionView view = f.module->subscriptionOf(kSample);
  EXPECT_TRUE(view.exists);
  EXPECT_EQ(view.signalCount, 0U);
  f.newCalls();

  f.module->unsubscribe(kSample);
  EXPECT_FALSE(f.module->subscriptionOf(kSample).exists);
  // No handler was stored for the rejected node, hence "none".
  EXPECT_THAT(f.newCalls(), ElementsAre("onUnsubscribe " + kSample + " none"));
  EXPECT_THAT(f.serverSubscribed(), IsEmpty());
}

// The hook once heard twice of a node released with its last signal; a
// hook releasing the node itself left the framework on a freed entry.
TEST(ModuleSubscriptionsTest, TheModuleHearsOnceOfEachReleasedNode) {
  ModuleOnSimServer f;
  f.module->subscribe(kSample);
  f.newCalls();
  f.module->unsubscribe(kSample);
  EXPECT_THAT(f.newCalls(), ElementsAre("onUnsubscribe " + kSample + " none"));

  // A named signal and then the node as a whole.
  f.module->subscribe(kSample + ".x");
  f.newCalls();
  f.module->unsubscribe(kSample + ".x");
  // Releasing the last named signal also releases the node: the hook hears first of the signal and
  // then of the node, once each.
  EXPECT_THAT(f.newCalls(), ElementsAre("onUnsubscribe " + kSample + ".x none",
                                        "onUnsubscribe " + kSample + " none"));
  EXPECT_FALSE(f.module->subscriptionOf(kSample).exists);

  // Makes the hook drop the internal interest from within the user's release. The nested call
  // removes the entry while the outer one is still running, so the outer one must not use the
  // entry after the hook returns.
  f.module->releasedWithTheCaller.insert(kSample);
  f.module->subscribeInternally(kSample);
  f.module->subscribe(kSample);
  f.newCalls();
  f.module->unsubscribe(kSample);
  // The hook records before it makes the nested call, so the user's release comes first and the
  // internal one second.
  EXPECT_THAT(f.newCalls(), ElementsAre("onUnsubscribe " + kSample + " none",
                                        "onUnsubscribe " + kSample + " none internal"));
  EXPECT_FALSE(f.module->subscriptionOf(kSample).exists);
  EXPECT_THAT(f.serverSubscribed(), IsEmpty());
}

// A restart shows up as another "execute" in the recorded calls, and it is expected only when the
// set of subscriptions really changes.
TEST(ModuleSubscriptionsTest, ChangesRestartARunningMeasurementOnce) {
  ModuleOnSimServer f;
  f.module->execute();
  f.newCalls();
  // A node never subscribed: the module hears of the request, nothing restarts.
  f.module->unsubscribe("/dev2345/demods/1/sample");
  EXPECT_THAT(f.newCalls(), ElementsAre("onUnsubscribe /dev2345/demods/1/sample none"));
  f.module->subscribe(kSample);
  EXPECT_THAT(f.newCalls(),
              ElementsAre("subscribe " + kSample, "onSubscribe " + kSample, "execute"));
  // Subscribing again still reaches the hook, but the node was already subscribed, so the
  // measurement goes on without a restart.
  f.module->subscribe(kSample);
  EXPECT_THAT(f.newCalls(), ElementsAre("subscribe " + kSample, "onSubscribe " + kSample));
}

// Sets up one node with both interests and one with the user's only, then releases everything the
// user holds.
TEST(ModuleSubscriptionsTest, UserWildcardReleaseKeepsTheModulesOwnNodes) {
  ModuleOnSimServer f;
  const std::string other = "/dev2345/demods/1/sample";
  f.module->subscribeInternally(kSample);
  f.module->subscribe(other);
  f.module->subscribe(kSample);
  f.newCalls();

  f.module->unsubscribe("*");
  EXPECT_THAT(f.newCalls(), ElementsAre("onUnsubscribe /* none"));
  EXPECT_TRUE(f.module->subscriptionOf(kSample).hasInternal);
  EXPECT_FALSE(f.module->subscriptionOf(kSample).hasUser);
  EXPECT_FALSE(f.module->subscriptionOf(other).exists);
  EXPECT_THAT(f.serverSubscribed(), ElementsAre(kSample));

  // A subscribe that fails at the server reaches the caller through the channel.
  simserver::Faults close;
  // The server closes the connection instead of answering. This step stands last, as nothing after
  // it in the test needs the session.
  close.nextReply = simserver::ReplyFault::close;
  f.server.setFaults(0, close);
  EXPECT_THAT(failure([&] { f.module->subscribe("/dev2345/demods/2/sample"); }),
              ::testing::Not(IsEmpty()));
}

}  // namespace
}  // namespace qvn
