// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <kj/async.h>

#include "broker/broker.hpp"
#include "support/connection_fakes.hpp"
#include "support/log_capture.hpp"

namespace qvn::broker {
namespace {

using capnp_session::KernelDescriptor;
using ConnectionRef = BrokerRouter::ConnectionRef;
template <class T>
using ExceptionOr = utils::ts::ExceptionOr<T>;

// A kernel connection whose end the test brings about.
class EndingConnection final : public test::FakeAsyncConnection {
 public:
  // The end is forked because a promise can be consumed only once, while each call of onDisconnect
  // needs one of its own.
  EndingConnection(std::shared_ptr<test::FakeScript> script, kj::Promise<void> end)
      : FakeAsyncConnection(std::move(script)), end_(end.fork()) {}
  ~EndingConnection() noexcept override {}

  Hopefully<void> onDisconnect() override {
    // Only success is turned into a result. A rejected end passes through as a rejection, which
    // lets a test end the connection either way.
    return end_.addBranch().then([]() -> ExceptionOr<void> { return {}; });
  }

 private:
  kj::ForkedPromise<void> end_;
};

// Dials nothing: every connection it is asked for waits until the test
// hands one over.
class PendingFactory final : public AsyncClientConnectionFactory {
 public:
  using Made = ExceptionOr<std::unique_ptr<AsyncClientConnection>>;

  // Records the address and leaves the promise open. API level and wire protocol are ignored, so
  // these tests say nothing about them.
  kj_asio::Hopefully<std::unique_ptr<AsyncClientConnection>> makeAsyncClientConnection(
      const std::string& host, std::uint16_t port, QVAPIVersion_enum,
      std::optional<qvn_capnp::ClientWireProtocol>) override {
    dialled.push_back(host + ":" + std::to_string(port));
    auto made = kj::newPromiseAndFulfiller<Made>();
    pending.push_back(kj::mv(made.fulfiller));
    return kj::mv(made.promise);
  }

  std::vector<std::string> dialled;
  // In the order of the dials, which is the order in which RouterTest::answer serves them.
  std::vector<kj::Own<kj::PromiseFulfiller<Made>>> pending;
};

// Descriptors differ in the last byte of the uid, the other 15 being zero, so kernel(1) and
// another kernel(1) are the same kernel to the router even under different hosts.
KernelDescriptor kernel(std::uint8_t last, const std::string& host = "kernel.local",
                        bool isRemote = false) {
  KernelDescriptor descriptor;
  descriptor.host = host;
  descriptor.port = 8004;
  boost::uuids::uuid uid{};
  uid.data[15] = last;
  descriptor.uid = KernelUid(uid);
  descriptor.isRemote = isRemote;
  return descriptor;
}

struct RouterTest : ::testing::Test {
  // The kj members have destructors that may throw. Without the explicit noexcept the implicit
  // destructor would be looser than the one of testing::Test, and the class would not compile.
  ~RouterTest() noexcept override {}

  // Hands the next pending dial a connection that ends when end does.
  void answer(kj::Promise<void> end) {
    // Needs a pending dial. Fulfilling only schedules what follows; the router sees the connection
    // once the loop is turned.
    factory->pending.front()->fulfill(PendingFactory::Made(
        std::unique_ptr<AsyncClientConnection>(new EndingConnection(script, kj::mv(end)))));
    factory->pending.erase(factory->pending.begin());
  }

  // The loop and its wait scope come first so that they are made before the router and destroyed
  // after it: promises the router holds need a living loop.
  kj::EventLoop loop;
  kj::WaitScope waitScope{loop};
  std::shared_ptr<test::FakeScript> script = std::make_shared<test::FakeScript>();
  // The router's unique_ptr takes ownership two lines down, so this pointer only observes. It must
  // be declared before the router, which is initialised from it.
  PendingFactory* factory = new PendingFactory;
  BrokerRouter router{"orchestrator.local", std::unique_ptr<PendingFactory>(factory),
                      QV_API_LEVEL_6};
};

TEST_F(RouterTest, KernelsAreDialledOnceUnderTheRightHost) {
  auto local = router.connectionForKernel(kernel(1));
  auto remote = router.connectionForKernel(kernel(2, "far.away", true));
  // The first kernel describes itself as kernel.local but is not remote, so the orchestrator's
  // host replaces its own. The second is remote and keeps its host. Both dials are made before the
  // loop has turned.
  EXPECT_EQ(factory->dialled,
            (std::vector<std::string>{"orchestrator.local:8004", "far.away:8004"}));
  answer(kj::NEVER_DONE);
  answer(kj::NEVER_DONE);
  const ConnectionRef first = local.wait(waitScope).get();
  remote.wait(waitScope).get();
  // The connection from the first request is handed out again. A third dial would find nobody to
  // answer it, and the count below would be 3.
  EXPECT_EQ(router.connectionForKernel(kernel(1)).wait(waitScope).get(), first);
  EXPECT_EQ(factory->dialled.size(), 2u);
}

TEST_F(RouterTest, OverlappingConnectsToOneKernelAllGetTheIndexedConnection) {
  // Unlike connectionForKernel after a finished connect, newConnection dials each time, which
  // produces two dials for one uid.
  auto early = router.newConnection(kernel(1));
  auto late = router.newConnection(kernel(1));
  ASSERT_EQ(factory->dialled.size(), 2u);
  answer(kj::NEVER_DONE);
  answer(kj::NEVER_DONE);
  // Whichever connect is finished first gets indexed; the later one finds that entry, returns it
  // and drops its own connection.
  const ConnectionRef kept = early.wait(waitScope).get();
  EXPECT_EQ(late.wait(waitScope).get(), kept);
  EXPECT_EQ(script->destroyed, 1) << "the later connection is closed";
  EXPECT_EQ(router.allConnections().size(), 1u);
}

TEST_F(RouterTest, AKernelsEndIsLoggedAndForgottenHoweverItEnds) {
  test::LogCapture log(logging::debug);
  auto clean = kj::newPromiseAndFulfiller<void>();
  auto broken = kj::newPromiseAndFulfiller<void>();
  auto first = router.connectionForKernel(kernel(1, "one.local"));
  answer(kj::mv(clean.promise));
  first.wait(waitScope).get();
  auto second = router.connectionForKernel(kernel(2, "two.local"));
  answer(kj::mv(broken.promise));
  second.wait(waitScope).get();
  // The routes give the path lookup at the end something to lose; without them it would be empty
  // from the start.
  router.routeDevice(DeviceSerial("dev1"), kernel(1).uid);
  router.routeDevice(DeviceSerial("dev2"), kernel(2).uid);

  // One end is a normal close and the other an error, and the router must clean up after both.
  clean.fulfiller->fulfill();
  broken.fulfiller->reject(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__));
  // The router handles the ends in continuations, which run only when the loop turns.
  waitScope.poll();

  EXPECT_TRUE(log.contains("Closing connection to data server at one.local:8004"));
  EXPECT_TRUE(log.contains("Closing connection to data server at two.local:8004"));
  const std::vector<std::string> messages = log.messages();
  // The kj exception above has no description, so the expected text stops right after the last
  // colon. It is searched as a whole message, not as a part of one.
  const std::string ending = "The wait for data-server two.local:8004 disconnection completed "
                             "with an exception. Will assume the data-server disconnected anyway."
                             " The exception was: Unexpected exception occurred: ";
  EXPECT_NE(std::find(messages.begin(), messages.end(), ending), messages.end());
  EXPECT_TRUE(router.allConnections().empty());
  // The wildcard covers dev1 and dev2, so an empty result shows that both routes lead nowhere any
  // more.
  EXPECT_TRUE(router.connectionsForPath(NodePath("/dev*/demods")).empty());
}

// Serves every path by two kernels.
class TwoKernelManager final : public BrokerConnectionManager {
 public:
  // Each kernel gets a script of its own, which is how the test tells which of the two was called.
  explicit TwoKernelManager(std::shared_ptr<test::FakeScript> low,
                            std::shared_ptr<test::FakeScript> high)
      : low_(std::make_shared<test::FakeAsyncConnection>(std::move(low))),
        high_(std::make_shared<test::FakeAsyncConnection>(std::move(high))) {}
  kj_asio::Hopefully<Connections> getServersForPath(const NodePath&) override {
    // The kernel meant to have the higher uid comes last, in ascending order like the lists of the
    // real manager.
    return ExceptionOr<Connections>(Connections{low_, high_});
  }
  kj_asio::Hopefully<Connections> getServersForPaths(const NodePaths&) override {
    return ExceptionOr<Connections>(Connections{low_, high_});
  }
  kj_asio::Hopefully<ConnectionRef> getServerFor(const DeviceSerial&,
                                                 const DeviceInterface& interface) override {
    // Keeps the interface of each lookup, since the kernel's recorded calls do not show it.
    interfaces.push_back(interface);
    return ExceptionOr<ConnectionRef>(high_);
  }
  Connections getAllServers() override { return {low_, high_}; }

  std::vector<DeviceInterface> interfaces;

 private:
  ConnectionRef low_;
  ConnectionRef high_;
};

TEST_F(RouterTest, TheBrokerTakesTheHighestUidAndCallsDeviceKernels) {
  test::LogCapture log(logging::debug);
  auto low = std::make_shared<test::FakeScript>();
  auto high = std::make_shared<test::FakeScript>();
  auto owned = std::make_unique<TwoKernelManager>(low, high);
  TwoKernelManager& manager = *owned;
  // Neither a queue nor an orchestrator is needed, as the calls below go through the manager
  // alone.
  Broker broker(nullptr, nullptr, std::move(owned));

  broker.getBinaryData(NodePath("/dev1/demods/0/rate")).wait(waitScope).get();
  EXPECT_TRUE(log.contains("Multiple connections match /dev1/demods/0/rate. This is unexpected."));
  // More than one match is logged but is no error: the last connection in the list serves the
  // request and the first is left alone.
  EXPECT_TRUE(low->calls.empty());
  EXPECT_EQ(high->calls, std::vector<std::string>{"getBinaryData"});

  broker.connectDevice(DeviceSerial("dev1"), device_interface::usb, "params").wait(waitScope).get();
  broker.disconnectDevice(DeviceSerial("dev1")).wait(waitScope).get();
  broker.echoDevice(DeviceSerial("dev1")).wait(waitScope).get();
  // echoDevice arrives at the kernel as a plain sync, after a lookup of the device's kernel.
  EXPECT_EQ(high->calls, (std::vector<std::string>{"getBinaryData", "connectDevice",
                                                   "disconnectDevice", "sync"}));
  // Only connectDevice passes on the interface its caller chose; the other two look the kernel up
  // with the value 16.
  EXPECT_EQ(manager.interfaces,
            (std::vector<DeviceInterface>{device_interface::usb, static_cast<DeviceInterface>(16),
                                          static_cast<DeviceInterface>(16)}));
}

}  // namespace
}  // namespace qvn::broker
