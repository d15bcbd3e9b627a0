// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "broker/broker_client_connection.hpp"
#include "connection/pre_capnp_handshake.hpp"
#include "foundation/kj_asio/connect.hpp"
#include "broker_test_support.hpp"
#include "support/connection_fakes.hpp"
#include "simserver/capnp_server.hpp"
#include "simserver/sim_server.hpp"

namespace qvn::broker {
namespace {

using fixtures::Failure;

// The orchestrator test compares this text with EXPECT_EQ, not with a substring search, so a
// changed word or space here fails it.
constexpr const char* kLost =
    "Lost connection to the data server. This usually means that the dataserver was either "
    "stopped or exited due to an error.";
// Device paths are spelled in lower case because next() lowers the path of an event before the
// tests compare it with str().
const NodePath kSample2345("/dev2345/demods/0/sample");
const NodePath kSample77("/dev77/demods/0/sample");

class PollTest : public fixtures::BrokerConnectionTest {
 protected:
  ~PollTest() noexcept override {}

  // The path of the next polled event; empty when none came in time.
  std::string next(BrokerClientConnection& connection, int timeoutMs = 2000) {
    // The poll writes into the one event of the fixture, so each call replaces what the last one
    // left there. A test that needs an earlier path keeps the returned string.
    wait(connection.poll(*event, std::chrono::milliseconds(timeoutMs)));
    std::string path = event->path;
    for (char& c : path) {
      // std::tolower is undefined for negative values other than EOF, and char may be signed,
      // hence the step through unsigned char.
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return path;
  }

  // Polls until every path was served once, for at most a minute: a loaded
  // machine may leave a server's samples late for many polls, while a kernel
  // never taken in turn is never served. The paths in the order they came.
  std::vector<std::string> pollUntilAll(BrokerClientConnection& connection,
                                        const std::set<std::string>& wanted) {
    // served keeps duplicates and paths nobody asked for, while seen takes only wanted ones and
    // can therefore become equal to wanted. With a and b wanted, polls that bring a, a, b end the
    // loop with three entries in served and two in seen.
    std::vector<std::string> served;
    std::set<std::string> seen;
    // A steady clock keeps the limit at one minute even if the system time is set meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (seen != wanted && std::chrono::steady_clock::now() < deadline) {
      // The deadline is looked at between polls, so the loop can overrun it by about one poll. An
      // empty path is a poll that timed out and simply leads to the next one.
      const std::string path = next(connection, 500);
      if (!path.empty()) {
        served.push_back(path);
        if (wanted.count(path) != 0) {
          seen.insert(path);
        }
      }
    }
    // Running out of time is not reported here: the list is then just short, and a caller that
    // cares has to compare it with what it wanted.
    return served;
  }

  std::unique_ptr<QVEvent> event = std::make_unique<QVEvent>();
};

// Alternation can be seen only while both kernels have something to serve, so the test first waits
// until each has delivered and then lets more samples arrive before it records six polls.
TEST_F(PollTest, ValuesOfTwoKernelsAreServedInTurn) {
  auto connection = connected();
  wait(connection->subscribe(kSample2345));
  wait(connection->subscribe(kSample77));
  pollUntilAll(*connection, {kSample2345.str(), kSample77.str()});
  turn(200);
  std::vector<std::string> served;
  for (int i = 0; i < 6; ++i) {
    served.push_back(next(*connection));
  }
  // Neighbours are compared, so it does not matter which path comes first: a, b, a, b, a, b passes
  // five comparisons. Two polls in a row that time out fail as well, since both give an empty
  // path.
  for (std::size_t i = 1; i < served.size(); ++i) {
    EXPECT_NE(served[i], served[i - 1]) << "both paths had values queued: they alternate";
  }
}

TEST_F(PollTest, ATimeOutOfZeroWaitsBrieflyForNothing) {
  auto connection = connected();
  // Nothing is subscribed in this test, so no value can be waiting and the poll has to come back
  // by itself.
  EXPECT_EQ(next(*connection, 0), "");
  EXPECT_EQ(event->valueType, QV_VALUE_TYPE_NONE);
  // A negative time-out has to behave like zero, neither failing nor waiting without end.
  EXPECT_EQ(next(*connection, -5), "");
}

TEST_F(PollTest, AStoppedOrchestratorFailsAPollAtOnce) {
  auto connection = connected();
  // The wait for the end is set up before the orchestrator stops and awaited afterwards, so that
  // the poll below starts on a connection already known to be lost.
  kj_asio::Hopefully<void> ended = connection->onDisconnect();
  capnp().stopOrchestrator();
  wait(kj::mv(ended));
  EXPECT_TRUE(connection->isConnected()) << "until disconnect";
  // The time-out is ten minutes, so a poll that noticed the loss only when its time ran out would
  // stall the test instead of passing by accident.
  const Failure lost = failure(connection->poll(*event, std::chrono::milliseconds(600000)));
  EXPECT_EQ(lost.type, "QVIOConnectionResetException");
  EXPECT_EQ(lost.text, kLost);
  // Kernels have connections of their own, apart from the orchestrator's, so a read on one that is
  // already connected still gets its answer.
  EXPECT_EQ(wait(connection->getIntegerData(fixtures::kRevision)), fixtures::kRevisionValue)
      << "connected kernels still serve";
}

TEST_F(PollTest, ValuesOfALostKernelAreStillDelivered) {
  auto connection = connected();
  wait(connection->subscribe(kSample77));
  // The first sample proves that the subscription works before the kernel is stopped; without it
  // an empty poll at the end could also mean that nothing was ever sent.
  ASSERT_EQ(next(*connection), kSample77.str());
  // Turning the loop without polling lets samples collect on the client's side. They are what the
  // last poll has to find.
  turn(300);
  capnp().stopKernel(capnp().kernelFor("dev77").setup.uid);
  // Gives the client time to notice the lost connection, so that the poll runs after the loss has
  // been handled.
  turn(50);
  EXPECT_EQ(next(*connection, 100), kSample77.str());
}

// The mend: every binary-message kernel takes its turn, not only the first.
TEST_F(PollTest, EveryBinaryMessageKernelIsServed) {
  simserver::SimServerOptions first;
  first.devices = {"dev88"};
  simserver::SimServerOptions second;
  second.devices = {"dev89"};
  simserver::SimServer dev88(first);
  simserver::SimServer dev89(second);
  // The first element spells out the tuple type, from which the list type is deduced; the second
  // can then be a plain braced list.
  for (auto [device, server, uid] : {std::tuple<const char*, simserver::SimServer*, int>{
                                         "dev88", &dev88, 9},
                                     {"dev89", &dev89, 10}}) {
    simserver::KernelAnswer answer;
    answer.port = server->port();
    // The uids must differ from each other and from those of the fixture's kernels, because
    // connections are indexed by uid: two servers under one uid would count as one kernel.
    answer.uid = fixtures::uidBytes(static_cast<std::uint8_t>(uid));
    // Protocol 0 has the broker reach this kernel by binary messages instead of Cap'n Proto.
    answer.protocol = 0;
    capnp().setKernelAnswer(device, answer);
  }
  auto connection = connected();
  // The Cap'n Proto kernel of dev77 takes part so that the polled kernels have to share the turns
  // with pushed values too.
  wait(connection->subscribe(kSample77));
  wait(connection->subscribe(NodePath("/dev88/demods/0/sample")));
  wait(connection->subscribe(NodePath("/dev89/demods/0/sample")));
  const std::set<std::string> all = {kSample77.str(), "/dev88/demods/0/sample",
                                     "/dev89/demods/0/sample"};
  const std::vector<std::string> served = pollUntilAll(*connection, all);
  // Comparing sets ignores order and repeats but still fails on a path that was not subscribed to,
  // as well as on a missing one.
  EXPECT_EQ(std::set<std::string>(served.begin(), served.end()), all);
}

// A polling kernel whose zero-time-out poll the test answers.
class AnsweredPollKernel final : public qvn::test::FakeAsyncConnection {
 public:
  using FakeAsyncConnection::FakeAsyncConnection;
  bool supportsPoll() override { return true; }
  // Neither argument is used: the event stays as the broker passed it, and the promise stays open
  // until the test fulfils the matching entry of pending.
  Hopefully<void> poll(QVEvent&, std::chrono::milliseconds) override {
    auto answer = kj::newPromiseAndFulfiller<utils::ts::ExceptionOr<void>>();
    pending.push_back(kj::mv(answer.fulfiller));
    return kj::mv(answer.promise);
  }
  // Unanswered polls, oldest first. Dropping a fulfiller without using it rejects its promise, so
  // entries have to stay here until they are answered.
  std::vector<kj::Own<kj::PromiseFulfiller<utils::ts::ExceptionOr<void>>>> pending;
};

// Serves the kernels the test holds; the test takes them away.
class HeldKernels final : public BrokerConnectionManager {
 public:
  kj_asio::Hopefully<Connections> getServersForPath(const NodePath&) override {
    // The answer is built from a copy of the list, so clearing kernels changes what the next
    // lookup returns but not a list already handed out.
    return utils::ts::ExceptionOr<Connections>(kernels);
  }
  kj_asio::Hopefully<Connections> getServersForPaths(const NodePaths&) override {
    return utils::ts::ExceptionOr<Connections>(kernels);
  }
  kj_asio::Hopefully<ConnectionRef> getServerFor(const DeviceSerial&,
                                                 const DeviceInterface&) override {
    // Needs at least one held kernel, as front() of an empty vector is undefined.
    return utils::ts::ExceptionOr<ConnectionRef>(kernels.front());
  }
  Connections getAllServers() override { return kernels; }

  Connections kernels;
};

// Brokers of their own on the simulated orchestrator, so that a test reaches
// their fair queue or gives them kernels of its own.
class OwnBrokerTest : public fixtures::BrokerConnectionTest {
 protected:
  ~OwnBrokerTest() noexcept override {}

  std::unique_ptr<kj_asio::RpcClient> orchestratorClient() {
    return fixtures::orchestratorClient(context->getNetwork(), context->getTimer(), waitScope,
                                        capnp().orchestratorPort());
  }
  // The queue runs on the loop's timer, and the caller becomes its owner.
  std::unique_ptr<FairQueue> fairQueue() {
    return std::make_unique<FairQueue>(
        context->getTimer(), std::make_unique<QVAPIVersion_enum>(QV_API_LEVEL_6), 320000000);
  }

  std::unique_ptr<QVEvent> event = std::make_unique<QVEvent>();
};
using PollFallbackTest = OwnBrokerTest;

// The mend: the last polling kernel gone during a sweep leaves the fair queue.
TEST_F(PollFallbackTest, APollWhoseLastPollingKernelWentWaitsOnTheFairQueue) {
  auto script = std::make_shared<qvn::test::FakeScript>();
  auto kernel = std::make_shared<AnsweredPollKernel>(script);
  auto owned = std::make_unique<HeldKernels>();
  // The reference is taken before ownership moves to the Broker. Moving the unique_ptr leaves the
  // object where it is, so the test can still change the list while the broker lives.
  HeldKernels& manager = *owned;
  manager.kernels.push_back(kernel);
  Broker broker(fairQueue(), orchestratorClient(), std::move(owned));
  kj_asio::Hopefully<void> polled = broker.poll(*event, std::chrono::milliseconds(20));
  // Runs what is ready without sleeping, which takes the sweep as far as the kernel's open poll
  // and no further.
  waitScope.poll();
  ASSERT_EQ(kernel->pending.size(), 1u) << "the sweep asks the kernel without waiting";
  // The kernel has to go before its poll is answered: when the sweep resumes and asks the manager
  // again, it finds no polling kernel left.
  manager.kernels.clear();
  // A success that leaves the event untouched means the kernel had no value, so the broker has to
  // go on waiting.
  kernel->pending.front()->fulfill(utils::ts::ExceptionOr<void>());
  // The poll then ends at its 20 ms time-out without an error and with an empty event.
  EXPECT_EQ(polled.wait(waitScope).exception(), nullptr);
  EXPECT_EQ(event->valueType, QV_VALUE_TYPE_NONE);
}

class SyncTest : public OwnBrokerTest {
 protected:
  ~SyncTest() noexcept override {}

  std::unique_ptr<Broker> launchBroker() {
    auto queue = fairQueue();
    auto orchestrator = orchestratorClient();
    // The queue and the orchestrator client are only lent to the launch and move into the Broker
    // afterwards. Moving the unique_ptrs keeps both objects at their addresses, so what the
    // manager was given stays valid.
    auto manager = wait(launchBrokerConnectionManager(
        "127.0.0.1", *orchestrator, context->getNetwork(), context->getTimer(), queue.get(),
        QV_API_LEVEL_6, kernelConnectionMakers()));
    return std::make_unique<Broker>(std::move(queue), std::move(orchestrator), std::move(manager));
  }

  // Puts a value straight into the queue, as if a kernel had sent it. Path and timestamp decide
  // what happens to it; the number 1.0 plays no part.
  static void putDouble(FairQueue& queue, const std::string& path, std::uint64_t timestamp) {
    capnp::MallocMessageBuilder message;
    auto root = message.initRoot<qvn_capnp::AnnotatedValue>();
    root.initMetadata().setTimestamp(timestamp);
    // The metadata is fetched with get here because a second init would start a blank struct and
    // lose the timestamp.
    root.getMetadata().setPath(path);
    root.initValue().setDouble(1.0);
    queue.put(root.asReader());
  }

  // The values each path still had queued.
  std::map<std::string, std::uint32_t> drain(Broker& broker) {
    std::map<std::string, std::uint32_t> counts;
    for (;;) {
      wait(broker.poll(*event, std::chrono::milliseconds(1)));
      if (event->valueType == QV_VALUE_TYPE_NONE) {
        return counts;
      }
      std::string path = event->path;
      for (char& c : path) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      // One event can carry several values of a path, so its count is added rather than one.
      counts[path] += event->count;
    }
  }

  // Counts the paths that name the sync node among the requests of one simulated connection. The
  // index follows the order in which connections were made.
  std::size_t syncRequests(std::size_t connection) {
    std::size_t count = 0;
    for (const simserver::SessionRequest& request : capnp().sessionRequests(connection)) {
      for (const std::string& path : request.paths) {
        count += path.find("raw/stats/sync") != std::string::npos ? 1 : 0;
      }
    }
    return count;
  }
};

TEST_F(SyncTest, SyncAsksDeviceKernelsOnlyAndDropsEachKernelsStaleValues) {
  auto broker = launchBroker();
  // One read per device makes the broker connect its kernel. The order of the two fixes the
  // connection indices used below: 2 for dev2345 and 3 for dev77.
  for (const char* device : {"dev2345", "dev77"}) {
    const NodePath path("/" + std::string(device) + "/demods/0/rate");
    wait(broker->connectionFor(path, "getDouble").ifOk([path](const KernelConnection& kernel) {
      return kernel->getDoubleData(path);
    }));
  }
  // Connections in order: orchestrator, main kernel, dev2345's, dev77's.
  ASSERT_EQ(capnp().connectionCount(), 4u);
  simserver::CapnpFaults refuse;
  // The fault is set on connection 3 alone, so dev77 refuses its next request, the sync, while
  // dev2345 answers normally.
  refuse.nextRequest = simserver::RequestFault::err;
  refuse.errorText = "dev77 cannot sync.";
  capnp().setFaults(3, refuse);
  constexpr std::uint64_t kOld = 1;
  // With all 64 bits set this is the largest timestamp there is, and 1 is close to the smallest,
  // so whatever time a sync takes as its limit falls between them.
  constexpr std::uint64_t kNew = ~std::uint64_t{0};
  for (const char* path : {"/dev2345/demods/0/sample", "/dev2345/demods/1/sample",
                           "/dev77/demods/0/sample", "/qv/sample"}) {
    putDouble(broker->fairQueue(), path, kOld);
  }
  putDouble(broker->fairQueue(), "/dev2345/demods/0/sample", kNew);

  // One refusing kernel makes the whole sync fail, yet the work for the other kernel is still
  // done, as the counts below show.
  EXPECT_NE(failure(broker->sync()).text.find("dev77 cannot sync."), std::string::npos);
  EXPECT_EQ(syncRequests(1), 0u) << "no device is routed to the main kernel";
  EXPECT_EQ(syncRequests(2), 1u);
  // Of dev2345's three values the two with timestamp 1 are dropped, and the one with the largest
  // timestamp stays, hence a count of 1 for demods/0 and no entry for demods/1. The value under
  // /qv belongs to no synced kernel and stays.
  EXPECT_EQ(drain(*broker), (std::map<std::string, std::uint32_t>{
                                {"/dev2345/demods/0/sample", 1},
                                {"/dev77/demods/0/sample", 1},
                                {"/qv/sample", 1}}))
      << "dev2345's old values are gone; dev77's sync failed";
  // The sync leaves a lasting limit for the device's paths: a value older than it is turned away
  // even though it arrives after the sync.
  putDouble(broker->fairQueue(), "/dev2345/demods/1/sample", kOld);
  EXPECT_TRUE(drain(*broker).empty()) << "older values are refused from now on";
}

}  // namespace
}  // namespace qvn::broker
