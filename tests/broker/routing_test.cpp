// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "binmsg/binmsg_connection.hpp"
#include "broker/broker.hpp"
#include "connection/pre_capnp_handshake.hpp"
#include "foundation/exception.hpp"
#include "foundation/kj_asio/connect.hpp"
#include "foundation/kj_asio/delay_for.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"
#include "broker_test_support.hpp"
#include "session_kernel.hpp"
#include "simserver/capnp_server.hpp"
#include "simserver/sim_server.hpp"
#include "support/log_capture.hpp"

namespace qvn::broker {
namespace {

using simserver::KernelAnswer;
using Connections = BrokerConnectionManager::Connections;

using fixtures::Failure;
using fixtures::failureOf;
using fixtures::kRevision;
using fixtures::kRevisionValue;
using fixtures::uidBytes;

// The simulated orchestrator with a main kernel (uid 0) and one kernel per
// device (dev2345 uid 1, dev77 uid 2), reached from the test thread's loop.
// Cap'n Proto kernels are reached through SessionKernel, binary-message ones
// through the real connection behind the asynchronous adapter.
class RoutingTest : public kj_asio::test::KjLoopTest {
 protected:
  ~RoutingTest() noexcept override {}

  simserver::CapnpServer& capnp() { return server.capnp(); }

  // The second maker stays empty because no kernel here is reached through it. The third hands the
  // fixture's one script to each SessionKernel, so the calls of all Cap'n Proto kernels end up in
  // a single list.
  ConnectionMakers makers() {
    return ConnectionMakers{
        [] { return std::make_unique<binmsg::BinmsgConnection>(); }, {},
        [this](kj::Network& network, kj::Timer&, Sink<qvn_capnp::AnnotatedValue::Reader>&)
            -> std::unique_ptr<AsyncClientConnection> {
          return std::make_unique<test::SessionKernel>(network, script);
        }};
  }

  std::unique_ptr<kj_asio::RpcClient> connectOrchestrator() {
    return fixtures::orchestratorClient(context->getNetwork(), context->getTimer(), waitScope,
                                        capnp().orchestratorPort());
  }

  // Returns the outcome unopened so that tests of failing launches can inspect the error. Each
  // call connects a new orchestrator client, which replaces the one before.
  utils::ts::ExceptionOr<std::unique_ptr<BrokerConnectionManager>> launch() {
    orchestrator = connectOrchestrator();
    return launchBrokerConnectionManager("127.0.0.1", *orchestrator, context->getNetwork(),
                                         context->getTimer(), queue.get(), QV_API_LEVEL_6, makers())
        .wait(waitScope);
  }

  // Launches and hands everything to a Broker.
  void launchBroker() {
    std::unique_ptr<BrokerConnectionManager> launched = launch().get();
    // The plain pointer is kept before ownership goes to the Broker, and it stays valid as long as
    // the broker lives.
    manager = launched.get();
    // Queue and orchestrator client are moved out of the fixture here, so a test can call this
    // only once and must not call launch() afterwards.
    broker = std::make_unique<Broker>(std::move(queue), std::move(orchestrator),
                                      std::move(launched));
  }

  // Requests accumulate over the whole test. An unchanged count proves that a lookup was answered
  // from known routes.
  std::size_t requestCount() { return capnp().orchestratorRequests().size(); }

  template <class T>
  T wait(kj_asio::Hopefully<T> promise) {
    return promise.wait(waitScope).get();
  }

  std::int64_t readInteger(const NodePath& path) {
    // The lookup yields the kernel connection and the read is chained onto it; if the lookup
    // fails, the read is skipped and its error comes out at the end.
    return broker->connectionFor(path, "getInt")
        .ifOk([path](const KernelConnection& kernel) { return kernel->getIntegerData(path); })
        .wait(waitScope)
        .get();
  }
  // Returns the failure instead of raising it, which is why tests that expect an error read
  // through this one.
  utils::ts::ExceptionOr<double> readDouble(const NodePath& path) {
    return broker->connectionFor(path, "getDouble")
        .ifOk([path](const KernelConnection& kernel) { return kernel->getDoubleData(path); })
        .wait(waitScope);
  }

  // Turns the loop until the manager holds that many kernel connections.
  bool awaitKernels(std::size_t count) {
    // Waits at most 500 turns of 10 ms, about five seconds, and stops as soon as the count fits.
    // It serves for connections being lost as well as made, and callers should assert the result.
    for (int i = 0; i < 500 && manager->getAllServers().size() != count; ++i) {
      kj_asio::delayFor(context->getTimer(), 10).wait(waitScope);
    }
    return manager->getAllServers().size() == count;
  }

  // Members are destroyed from last to first, so the broker goes before the simulated server it is
  // connected to.
  simserver::SimServer server{fixtures::twoDeviceKernels()};
  std::shared_ptr<qvn::test::FakeScript> script = std::make_shared<qvn::test::FakeScript>();
  std::unique_ptr<FairQueue> queue = std::make_unique<FairQueue>(
      context->getTimer(), std::make_unique<QVAPIVersion_enum>(QV_API_LEVEL_6), 320000000);
  std::unique_ptr<kj_asio::RpcClient> orchestrator;
  // Not an owner; null until launchBroker has run.
  BrokerConnectionManager* manager = nullptr;
  std::unique_ptr<Broker> broker;
};

TEST_F(RoutingTest, LaunchConnectsTheMainKernelForTheServerBranch) {
  launchBroker();
  // The launch itself costs one request, the question for the main kernel. The counts in the tests
  // below start from it.
  ASSERT_EQ(requestCount(), 1u);
  EXPECT_EQ(capnp().orchestratorRequests()[0].method, "getSelfKernelInfo");
  EXPECT_EQ(manager->getAllServers().size(), 1u) << "resolved once the main kernel is connected";
  EXPECT_EQ(readInteger(kRevision), kRevisionValue);
  // The path under /qv goes to the main kernel, which is already connected, so the orchestrator is
  // not asked again.
  EXPECT_EQ(requestCount(), 1u);
}

TEST_F(RoutingTest, LaunchFailuresLeaveNoManager) {
  qvn::test::LogCapture log(logging::debug);
  struct Row {
    KernelAnswer answer;
    Failure failure;
  };
  KernelAnswer refused;
  refused.kind = KernelAnswer::Kind::err;
  refused.code = 2;
  refused.message = "No kernel for you.";
  KernelAnswer empty;
  empty.kind = KernelAnswer::Kind::empty;
  KernelAnswer shortUid;
  // The port is a real one, so the 15-byte uid is the only thing wrong with this answer. The
  // unknown protocol below is set up in the same way.
  shortUid.uid = uidBytes(1, 15);
  shortUid.port = capnp().kernelFor("qv").port;
  KernelAnswer unknownProtocol;
  unknownProtocol.uid = uidBytes(1);
  unknownProtocol.port = capnp().kernelFor("qv").port;
  unknownProtocol.protocol = 7;
  const std::vector<Row> rows = {
      {refused, {"ApiServerException", 0x8014, "No kernel for you."}},
      {empty, {"ApiInternalException", 0x800F, "Received non-conformant response from orchestrator."}},
      {shortUid,
       {"Exception", 0x8000,
        "Cannot deserialize UUID from capnp. The capnp data is 15 bytes instead of 16"}},
      {unknownProtocol, {"Exception", 0x8000, "Unknown client wire protocol"}},
  };
  // One server is used for all rows, and each launch connects to it afresh, so a failed launch
  // must not spoil the next.
  for (const Row& row : rows) {
    capnp().setSelfKernelAnswer(row.answer);
    const Failure failure = failureOf(launch());
    EXPECT_EQ(failure.type, row.failure.type) << row.failure.text;
    EXPECT_EQ(failure.code, row.failure.code) << row.failure.text;
    // Looks for a part of the text only, since the message may carry more around it.
    EXPECT_NE(failure.text.find(row.failure.text), std::string::npos) << failure.text;
  }
  // Only the empty answer produces this line; the log is captured across all rows.
  EXPECT_TRUE(log.contains("Orchestrator returned an empty response, which is not allowed"));
  // The answers are checked before a connection is attempted, even where the port would have
  // accepted one.
  EXPECT_EQ(script->calls, std::vector<std::string>{}) << "no kernel was dialled";
}

TEST_F(RoutingTest, EveryOrchestratorErrorCodeHasItsResultCode) {
  const std::vector<std::pair<std::uint16_t, QVResult_enum>> codes = {
      {1, 0x8000}, {2, 0x8014}, {3, 0x801F}, {4, 0x8014},  {5, 0x800E}, {6, 0x8019},
      {7, 0x8016}, {8, 0x8018}, {9, 0x8015}, {10, 0x801C}, {99, 0x8000}};
  for (const auto& [code, resultCode] : codes) {
    KernelAnswer answer;
    answer.kind = KernelAnswer::Kind::err;
    answer.code = code;
    answer.message = "code " + std::to_string(code);
    capnp().setSelfKernelAnswer(answer);
    const Failure failure = failureOf(launch());
    EXPECT_EQ(failure.type, "ApiServerException") << code;
    EXPECT_EQ(failure.code, resultCode) << code;
  }
}

TEST_F(RoutingTest, AnOrchestratorGoneMidCallFailsTheConnection) {
  simserver::CapnpFaults faults;
  faults.nextRequest = simserver::RequestFault::close;
  // Set as the default before the launch, because the connection it applies to does not exist yet.
  // The connect succeeds and the first request then ends it.
  capnp().setDefaultFaults(faults);
  EXPECT_EQ(failureOf(launch()).type, "ApiConnectionException");
}

TEST_F(RoutingTest, OrchestratorQueriesCarryTheirSettings) {
  launchBroker();
  // The address serves as the kernel's identity in the comparisons below; the manager keeps the
  // connection alive.
  const AsyncClientConnection* kernel =
      wait(manager->getServerFor(DeviceSerial("2345"), device_interface::gbe1)).get();
  ASSERT_EQ(requestCount(), 2u);
  const simserver::OrchestratorRequest withLaunch = capnp().orchestratorRequests()[1];
  EXPECT_EQ(withLaunch.method, "getKernelInfo");
  // The serial was given as 2345 and goes out with its prefix and in capitals.
  EXPECT_EQ(withLaunch.deviceId, "DEV2345");
  EXPECT_EQ(withLaunch.interface, static_cast<std::uint16_t>(qvn_capnp::DeviceInterface::IP));
  // Asking for a device by serial and interface lets the orchestrator start its kernel. A lookup
  // by path, further down, does not.
  EXPECT_FALSE(withLaunch.disableKernelAutoLaunch);
  EXPECT_EQ(withLaunch.apiLevel, 6);

  // dev2345 was routed by the request above, so the path lookup finds the same connection without
  // a question.
  const Connections routed = wait(manager->getServersForPath(NodePath("/dev2345/demods/0/rate")));
  ASSERT_EQ(routed.size(), 1u);
  EXPECT_EQ(routed[0].get(), kernel);
  EXPECT_EQ(wait(manager->getServerFor(DeviceSerial("2345"), device_interface::gbe1)).get(),
            kernel);
  // A path that is neither a device's nor the server's gives an empty list here, not an error. The
  // broker turns that into an error for single-path requests.
  EXPECT_TRUE(wait(manager->getServersForPath(NodePath("/qx/about/revision"))).empty());
  EXPECT_EQ(requestCount(), 2u) << "routed devices and non-device paths ask nobody";

  EXPECT_EQ(wait(manager->getServersForPath(NodePath("/dev77/demods/0/rate"))).size(), 1u);
  ASSERT_EQ(requestCount(), 3u);
  const simserver::OrchestratorRequest withoutLaunch = capnp().orchestratorRequests()[2];
  EXPECT_EQ(withoutLaunch.deviceId, "DEV77");
  // A path names no interface, so the request says UNKNOWN, and with auto-launch disabled a mere
  // read cannot start a kernel.
  EXPECT_EQ(withoutLaunch.interface,
            static_cast<std::uint16_t>(qvn_capnp::DeviceInterface::UNKNOWN));
  EXPECT_TRUE(withoutLaunch.disableKernelAutoLaunch);

  // The paths are given as dev77, qv, dev2345, with uids 2, 0 and 1. The result is ordered by uid,
  // which puts dev2345 at index 1.
  const Connections both = wait(manager->getServersForPaths(
      NodePaths("/dev77/demods/0/rate,/qv/about/revision,/dev2345/demods/0/rate")));
  ASSERT_EQ(both.size(), 3u) << "in ascending uid order: main, dev2345, dev77";
  EXPECT_EQ(both[1].get(), kernel);
}

TEST_F(RoutingTest, JoinedLookupsKeepTheFirstFailureAndLogTheOthers) {
  launchBroker();
  qvn::test::LogCapture log(logging::debug);
  // Two of the three lookups fail. The error of dev9999 is kept because its path comes first, and
  // that of dev9998 goes to the log.
  const Failure failure = failureOf(
      manager->getServersForPaths(NodePaths("/dev2345/demods/0/rate,/dev9999/x,/dev9998/x"))
          .wait(waitScope));
  EXPECT_EQ(failure.type, "ApiServerException");
  EXPECT_NE(failure.text.find("DEV9999"), std::string::npos) << failure.text;
  EXPECT_TRUE(log.contains("Collapsing 2 ExceptionOr<void> objects into one. The dropped "
                           "exceptions are:"));
  EXPECT_TRUE(log.contains("DEV9998"));
  // The two are the main kernel from the launch and dev2345.
  EXPECT_EQ(manager->getAllServers().size(), 2u) << "the lookup that succeeded keeps its kernel";
}

TEST_F(RoutingTest, SinglePathRequestsRefusePathsWithoutAKernelLevel) {
  launchBroker();
  const std::vector<std::string> commands = {
      "getInt",    "getDouble",  "getComplex",    "getSample",  "getValueAsPollData",
      "asyncGetAsEvent", "setDouble", "setComplex", "setInt", "setBinaryData",
      "setString", "setVector",  "asyncSubscribe", "getBinaryData", "subscribe"};
  for (const std::string& command : commands) {
    // Each command must refuse the path under its own name, which the message repeats twice.
    const Failure root = failureOf(broker->connectionFor(NodePath("/"), command).wait(waitScope));
    EXPECT_EQ(root.type, "QVAPIException");
    EXPECT_EQ(root.text, "'/' is not a valid path for command '" + command + "'. '" + command +
                             "' does not accept a single '/' or an empty path.");
    const Failure wildcard =
        failureOf(broker->connectionFor(NodePath("/dev*/oscs/0/freq"), command).wait(waitScope));
    EXPECT_EQ(wildcard.text, "'/dev*/oscs/0/freq' is not a valid path for command '" + command +
                                 "'. '" + command +
                                 "' does not accept a path with a wildcard in the first token.");
  }
  // The refusals come before any lookup, so the single request is still that of the launch.
  EXPECT_EQ(requestCount(), 1u);
  EXPECT_EQ(failureOf(broker->getBinaryData(NodePath("/")).wait(waitScope)).code, 0x8000);

  const NodePath rates("/dev77/demods/*/rate");
  // The result does not matter here; the test looks at what reached the kernel.
  readDouble(rates);
  EXPECT_EQ(script->calls.back(), "getDoubleData /dev77/demods/*/rate")
      << "a wildcard below the first level reaches the kernel unchanged";
  // No kernel answers for /qx, and where the manager returns an empty list, a request that needs
  // one kernel has to fail.
  EXPECT_EQ(failureOf(readDouble(NodePath("/qx/about"))).text,
            "No ClientConnection found for path /qx/about");
}

TEST_F(RoutingTest, AKernelThatIsNotRemoteIsDialledAtTheOrchestratorsHost) {
  qvn::test::LogCapture log(logging::info);
  KernelAnswer answer;
  // Names under .invalid never resolve, so a dial to the announced host could not succeed.
  answer.host = "kernel.invalid";
  answer.port = capnp().kernelFor("dev77").port;
  answer.uid = uidBytes(2);
  capnp().setKernelAnswer("dev77", answer);
  launchBroker();
  EXPECT_EQ(readDouble(NodePath("/dev77/demods/0/rate")).exception(), nullptr);
  // The dial went to the host the manager was launched with, combined with the port from the
  // answer.
  EXPECT_NE(std::find(script->calls.begin(), script->calls.end(),
                      "connect 127.0.0.1:" + std::to_string(answer.port)),
            script->calls.end());
  capnp().stopKernel(capnp().kernelFor("dev77").setup.uid);
  ASSERT_TRUE(awaitKernels(1));
  // The log names the kernel by the host it announced, not by the address that was dialled.
  EXPECT_TRUE(log.contains("Closing connection to data server at kernel.invalid:" +
                           std::to_string(answer.port)));
}

TEST_F(RoutingTest, LostKernelsAreAskedForAgainAndServeOnceBack) {
  launchBroker();
  const NodePath rate("/dev77/demods/0/rate");
  ASSERT_EQ(readDouble(rate).exception(), nullptr);
  const simserver::KernelUid device = capnp().kernelFor("dev77").setup.uid;
  capnp().stopKernel(device);
  // Waits for the loss to be handled before reading again; one kernel, the main one, is left. A
  // read made earlier could still go to the dying connection.
  ASSERT_TRUE(awaitKernels(1));
  const Failure lost = failureOf(readDouble(rate));
  EXPECT_EQ(lost.code, 0x8014) << lost.text;
  EXPECT_NE(lost.text.find("is not running"), std::string::npos) << lost.text;
  // The new question again forbids starting a kernel, which is why the read fails while the kernel
  // is down instead of bringing it back.
  EXPECT_TRUE(capnp().orchestratorRequests().back().disableKernelAutoLaunch);
  capnp().startKernel(device);
  EXPECT_EQ(readDouble(rate).exception(), nullptr);

  // The server branch goes to the main kernel the orchestrator names anew.
  const simserver::KernelUid main = capnp().kernelFor("qv").setup.uid;
  // dev77 was connected again by the read above, so two kernels are held and stopping the main one
  // leaves one.
  capnp().stopKernel(main);
  ASSERT_TRUE(awaitKernels(1));
  // The node holds an integer, but the lookup fails before a kernel is asked, and readDouble
  // returns that failure instead of raising it.
  EXPECT_EQ(failureOf(readDouble(kRevision)).code, 0x8014);
  EXPECT_EQ(capnp().orchestratorRequests().back().method, "getSelfKernelInfo");
  capnp().startKernel(main);
  EXPECT_EQ(readInteger(kRevision), kRevisionValue);
  // Both kernels are back, each held once and without a leftover of its lost connection.
  EXPECT_EQ(manager->getAllServers().size(), 2u);
}

TEST_F(RoutingTest, ALostBinaryMessageKernelIsForgottenToo) {
  simserver::SimServerOptions binmsgOptions;
  binmsgOptions.devices = {"dev88"};
  auto binmsgServer = std::make_unique<simserver::SimServer>(binmsgOptions);
  // The port is a parameter because the restarted server gets a new one, while the uid stays 9 and
  // so names the same kernel.
  const auto answerAt = [](std::uint16_t port) {
    KernelAnswer answer;
    answer.port = port;
    answer.uid = uidBytes(9);
    answer.protocol = 0;
    return answer;
  };
  capnp().setKernelAnswer("dev88", answerAt(binmsgServer->port()));
  launchBroker();
  const NodePath rate("/dev88/demods/0/rate");
  ASSERT_EQ(readDouble(rate).exception(), nullptr);
  ASSERT_EQ(manager->getAllServers().size(), 2u);

  binmsgServer->stop();
  // The read has to come before the wait below: for a binary-message kernel it is a failed call
  // that shows the connection is gone.
  EXPECT_NE(readDouble(rate).exception(), nullptr);
  ASSERT_TRUE(awaitKernels(1)) << "the failed call let the kernel be forgotten";

  binmsgServer = std::make_unique<simserver::SimServer>(binmsgOptions);
  // The answer is renewed for the new port. The read succeeds only if the old connection under uid
  // 9 was dropped, because otherwise the broker would use that one again.
  capnp().setKernelAnswer("dev88", answerAt(binmsgServer->port()));
  EXPECT_EQ(readDouble(rate).exception(), nullptr);
}

}  // namespace
}  // namespace qvn::broker
