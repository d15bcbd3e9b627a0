// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "broker/broker_client_connection.hpp"
#include "broker/library_connection_makers.hpp"
#include "broker_test_support.hpp"
#include "capnp_session/capn_proto_connection.hpp"
#include "connection_factory/main_client_connection_factory.hpp"
#include "foundation/kj_asio/delay_for.hpp"
#include "foundation/kj_asio/join_promises.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"
#include "simserver/capnp_server.hpp"
#include "simserver/sim_server.hpp"
#include "support/connection_fakes.hpp"
#include "support/log_capture.hpp"

namespace qvn::broker {
namespace {

using fixtures::Failure;
using fixtures::failureOf;
using fixtures::kRevision;
using fixtures::kRevisionValue;

// Reaches the caller in two ways: thrown from the call itself while no broker is held, or through
// the promise of a call that was pending when the broker went away.
constexpr const char* kNotConnected = "Broker not connected to a data server/orchestrator.";

// A kernel whose reads of doubles throw from the call itself.
class ThrowingKernel final : public qvn::test::FakeAsyncConnection {
 public:
  using FakeAsyncConnection::FakeAsyncConnection;
  // A promise that never resolves: this kernel reports no loss, so the only failure in its test is
  // the thrown one.
  Hopefully<void> onDisconnect() override { return kj_asio::neverDone(); }
  Hopefully<double> getDoubleData(const NodePath&) override {
    BOOST_THROW_EXCEPTION(Exception("Thrown by the kernel call."));
  }
};

using BrokerConnectionTest = fixtures::BrokerConnectionTest;

// The text of what the call throws before it makes a promise.
template <class F>
std::string thrownBy(F&& call) {
  // Catches only QVAPIException; another type escapes and fails the test. A promise the call
  // returns is dropped unwaited, so an error carried in it counts as nothing thrown.
  try {
    call();
  } catch (const QVAPIException& e) {
    return e.what();
  }
  return "nothing thrown";
}

TEST_F(BrokerConnectionTest, UnconnectedItAnswersLocallyAndRefusesEveryRequest) {
  auto connection = unconnected();
  EXPECT_EQ(connection->getApiLevel(), QV_API_LEVEL_6);
  EXPECT_FALSE(connection->isConnected());
  EXPECT_TRUE(connection->hasHighLevelGetSupport());
  EXPECT_FALSE(connection->requiresRevisionCheck());
  EXPECT_TRUE(connection->supportsPoll());
  // Disconnecting without a broker must do no harm, and the calls below still find none.
  connection->disconnect();
  QVEvent event{};
  const NodePath path("/dev2345/demods/0/rate");
  // The lambdas hold event and path by reference, so both are declared before the list and outlive
  // it. Calls that normally return a promise have to throw from the call itself as well, since
  // thrownBy() does not wait.
  const std::vector<std::function<void()>> calls = {
      [&] { connection->onDisconnect(); },
      [&] { connection->getIntegerData(path); },
      [&] { connection->isKrtServer(); },
      [&] { connection->setCancelCallback({}); },
      [&] { connection->sync(); },
      [&] { connection->listNodes(NodePaths("/"), 0); },
      [&] { connection->listNodesJson(NodePaths("/"), 0); },
      [&] { connection->getNodes(NodePaths("/"), 0); },
      [&] { connection->getDoubleData(path); },
      [&] { connection->getBinaryData(path); },
      [&] { connection->setDoubleData(path, 1, SetValueMode::plain); },
      [&] { connection->hasTransactionSupport(); },
      [&] { connection->poll(event, std::chrono::milliseconds(1)); },
      [&] { connection->subscribe(path); },
      [&] { connection->unsubscribe(path); },
      [&] { connection->connectDevice(DeviceSerial("2345"), device_interface::gbe1, ""); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(thrownBy(calls[i]), kNotConnected) << "call " << i;
  }
}

TEST_F(BrokerConnectionTest, ConnectsLogsAndReconnectsAfterDisconnect) {
  // Has to exist before connected() runs, or the connect message would be missed.
  qvn::test::LogCapture log(logging::debug);
  auto connection = connected();
  const std::string endpoint = "127.0.0.1:" + std::to_string(capnp().orchestratorPort());
  EXPECT_TRUE(log.contains("Broker successfully connected to Orchestrator at " + endpoint));
  EXPECT_TRUE(connection->isConnected());
  EXPECT_EQ(wait(connection->getIntegerData(kRevision)), kRevisionValue);
  EXPECT_EQ(wait(connection->setDoubleData(NodePath("/dev77/oscs/0/freq"), 1e6,
                                           SetValueMode::plain)),
            std::optional<double>(1e6));

  // A clone takes over the API level but not the connection.
  auto clone = connection->clone();
  EXPECT_FALSE(clone->isConnected());
  EXPECT_EQ(clone->getApiLevel(), QV_API_LEVEL_6);

  connection->disconnect();
  EXPECT_FALSE(connection->isConnected());
  EXPECT_EQ(thrownBy([&] { connection->getIntegerData(kRevision); }), kNotConnected);
  wait(connection->connect("127.0.0.1", capnp().orchestratorPort(), QV_API_LEVEL_6));
  EXPECT_EQ(wait(connection->getIntegerData(kRevision)), kRevisionValue);
}

TEST_F(BrokerConnectionTest, FailedConnectsKeepTheLevelAndHoldNoBroker) {
  auto connection = unconnected();
  // Names under .invalid never resolve, so this connect fails. LEVEL_5 differs from the LEVEL_6
  // that an unconnected broker reports, so the check below shows that the level was stored in
  // spite of the failure.
  EXPECT_NE(failure(connection->connect("host.invalid", 1, QV_API_LEVEL_5)).text, "");
  EXPECT_EQ(connection->getApiLevel(), QV_API_LEVEL_5);
  EXPECT_FALSE(connection->isConnected());

  // Dials a kernel's port where an orchestrator is expected. rfind with position 0 matches only at
  // the start, so the text must begin with the phrase and may go on after it.
  const Failure kernelHello = failure(
      connection->connect("127.0.0.1", capnp().kernelFor("qv").port, QV_API_LEVEL_6));
  EXPECT_EQ(kernelHello.text.rfind("The server is not supported.", 0), 0u) << kernelHello.text;
  EXPECT_FALSE(connection->isConnected());
}

TEST_F(BrokerConnectionTest, RoutedRequestsNameTheirCommand) {
  auto connection = connected();
  const NodePath wildcard("/dev*/demods/0/rate");
  // The command in the text is not the method's name: getDoubleData gives getDouble,
  // asyncGetValueAsPollData gives asyncGetAsEvent. Each refusal has to arrive through the promise,
  // as a throw from the call would leave the test before failure() ran.
  const auto refusal = [&](const std::string& command) {
    return "'/dev*/demods/0/rate' is not a valid path for command '" + command + "'. '" +
           command + "' does not accept a path with a wildcard in the first token.";
  };
  EXPECT_EQ(failure(connection->getDoubleData(wildcard)).text, refusal("getDouble"));
  EXPECT_EQ(failure(connection->asyncGetValueAsPollData(wildcard, 1)).text,
            refusal("asyncGetAsEvent"));
  EXPECT_EQ(failure(connection->getIntegerData(wildcard)).text, refusal("getInt"));
  EXPECT_EQ(failure(connection->setStringData(wildcard, "x", SetValueMode::plain)).text,
            refusal("setString"));
  EXPECT_EQ(failure(connection->subscribe(NodePath("/*"))).text,
            "'/*' is not a valid path for command 'subscribe'. 'subscribe' does not accept a "
            "path with a wildcard in the first token.");
}

TEST_F(BrokerConnectionTest, AKernelCallThatThrowsGivesAFailedResult) {
  auto script = std::make_shared<qvn::test::FakeScript>();
  // Only the capnp maker is replaced: connect() below still dials the simulated orchestrator,
  // while the kernel that takes the read is the throwing fake.
  ConnectionMakers makers = kernelConnectionMakers();
  makers.capnp = [script](kj::Network&, kj::Timer&, Sink<qvn_capnp::AnnotatedValue::Reader>&)
      -> std::unique_ptr<AsyncClientConnection> { return std::make_unique<ThrowingKernel>(script); };
  auto connection = unconnected(std::move(makers));
  wait(connection->connect("127.0.0.1", capnp().orchestratorPort(), QV_API_LEVEL_6));
  // Kept apart from the wait to separate two steps: the call must return normally, and the
  // kernel's exception must surface only on the wait.
  kj_asio::Hopefully<double> read = connection->getDoubleData(kRevision);
  EXPECT_EQ(failureOf(read.wait(waitScope)).text, "Thrown by the kernel call.");
}

// The mend: nothing pending outlives the Broker or the connection it started on.
TEST_F(BrokerConnectionTest, PendingRequestsAndConnectsFailAsNotConnected) {
  auto connection = connected();
  simserver::CapnpFaults slow;
  slow.replyDelay = std::chrono::milliseconds(300);
  // The default serves connections made later and the loop covers those already open, so both
  // kinds answer slowly.
  capnp().setDefaultFaults(slow);
  for (std::size_t i = 0; i < capnp().connectionCount(); ++i) {
    capnp().setFaults(i, slow);
  }
  kj_asio::Hopefully<double> read = connection->getDoubleData(NodePath("/dev77/demods/0/rate"));
  kj_asio::Hopefully<std::vector<std::string>> listing =
      connection->listNodes(NodePaths("/*/demods/0/rate"), 0);
  // Lets the event loop run so that both requests are under way, still unanswered, when
  // disconnect() comes.
  turn(20);
  connection->disconnect();
  EXPECT_EQ(failure(kj::mv(read)).text, kNotConnected);
  EXPECT_EQ(failure(kj::mv(listing)).text, kNotConnected);

  kj_asio::Hopefully<void> first =
      connection->connect("127.0.0.1", capnp().orchestratorPort(), QV_API_LEVEL_6);
  // Replaces the first connect while that is still pending: the first fails as not connected, and
  // the second must complete regardless.
  kj_asio::Hopefully<void> second =
      connection->connect("127.0.0.1", capnp().orchestratorPort(), QV_API_LEVEL_6);
  EXPECT_EQ(failure(kj::mv(first)).text, kNotConnected);
  wait(kj::mv(second));
  EXPECT_TRUE(connection->isConnected());

  kj_asio::Hopefully<std::int64_t> pending = connection->getIntegerData(kRevision);
  kj_asio::Hopefully<void> pendingConnect =
      connection->connect("127.0.0.1", capnp().orchestratorPort(), QV_API_LEVEL_6);
  turn(20);
  // Destroys the connection with a request and a connect outstanding. Their promises outlive it
  // here, so they have to fail without reaching back into the destroyed object.
  connection.reset();
  EXPECT_EQ(failure(kj::mv(pending)).text, kNotConnected);
  EXPECT_EQ(failure(kj::mv(pendingConnect)).text, kNotConnected);
}

// The mend: a kernel forgotten on its loss is not destroyed under the
// requests still pending on it.
TEST_F(BrokerConnectionTest, AKernelLostUnderPendingRequestsFailsThemAndIsAskedForAgain) {
  auto connection = connected();
  const NodePath rate("/dev2345/demods/0/rate");
  // The first read makes the broker dial the device's kernel, which adds the third connection,
  // index 2, that the faults are set on below. The count is asserted because any other would put
  // the faults on the wrong connection.
  ASSERT_EQ(wait(connection->getDoubleData(rate)), 1000);
  // Connections in order: orchestrator, main kernel, dev2345's.
  ASSERT_EQ(capnp().connectionCount(), 3u);
  simserver::CapnpFaults lose;
  lose.nextRequest = simserver::RequestFault::close;
  lose.replyDelay = std::chrono::milliseconds(20);
  capnp().setFaults(2, lose);
  // All three are started before any is waited for, so they are pending together on the one kernel
  // that is about to close.
  kj_asio::Hopefully<double> first = connection->getDoubleData(rate);
  kj_asio::Hopefully<double> second = connection->getDoubleData(rate);
  kj_asio::Hopefully<std::vector<std::string>> listing = connection->listNodes(NodePaths(rate), 0);
  for (const Failure& lost : {failure(kj::mv(first)), failure(kj::mv(second)),
                              failure(kj::mv(listing))}) {
    // The wording is left open: each request only has to fail with some text.
    EXPECT_FALSE(lost.text.empty()) << lost.type;
  }
  // The faults were set on connection 2 alone, so a newly dialled kernel answers normally.
  EXPECT_EQ(wait(connection->getDoubleData(rate)), 1000) << "the kernel is connected anew";
}

// The mend: a kernel or orchestrator that greets and then falls silent fails
// the call within the handshake limit, and the next call dials anew.
TEST_F(BrokerConnectionTest, ASilentKernelOrOrchestratorFailsWithinTheHandshakeLimit) {
  ConnectionMakers makers = kernelConnectionMakers();
  makers.capnp = [](kj::Network& network, kj::Timer& timer,
                    Sink<qvn_capnp::AnnotatedValue::Reader>& sink)
      -> std::unique_ptr<AsyncClientConnection> {
    // This limit governs kernel handshakes. The orchestrator's is the 100 ms constructor argument
    // further down, so the number in the error text tells which of the two expired.
    return std::make_unique<capnp_session::CapnProtoConnection>(network, timer, sink,
                                                                std::chrono::milliseconds(500));
  };
  auto connection = unconnected(std::move(makers));
  // Connects while the server still behaves, so the silence first meets the kernel dialled later
  // for dev2345.
  wait(connection->connect("127.0.0.1", capnp().orchestratorPort(), QV_API_LEVEL_6));
  simserver::CapnpFaults silent;
  silent.hello = simserver::HelloFault::silentAfter;
  capnp().setDefaultFaults(silent);
  const NodePath rate("/dev2345/demods/0/rate");
  const Failure lost = failure(connection->getDoubleData(rate));
  EXPECT_NE(lost.text.find("did not complete its handshake within 500 ms."), std::string::npos)
      << lost.text;

  // Dials the orchestrator while silence is still the default, so here connect() itself fails
  // rather than a later request.
  BrokerClientConnection orchestrated(context->getNetwork(), context->getTimer(),
                                      kernelConnectionMakers(), std::chrono::milliseconds(100));
  const Failure refused =
      failure(orchestrated.connect("127.0.0.1", capnp().orchestratorPort(), QV_API_LEVEL_6));
  EXPECT_EQ(refused.type, "ApiConnectionException");
  EXPECT_NE(refused.text.find("did not complete its handshake within 100 ms."), std::string::npos)
      << refused.text;

  // With the faults cleared, the connection that failed above must recover: if the kernel whose
  // handshake timed out were kept, this read would fail again.
  capnp().setDefaultFaults({});
  EXPECT_EQ(wait(connection->getDoubleData(rate)), 1000) << "the kernel is dialled anew";
}

TEST_F(BrokerConnectionTest, AutoConnectionToTheOrchestratorFallsBackToAWorkingBroker) {
  MainClientConnectionFactory factory(libraryConnectionMakers());
  // The calls on a ClientConnection block and give plain values, so nothing below waits on a
  // promise.
  std::unique_ptr<ClientConnection> connection = factory.makeClientConnection(ServerKind::automatic);
  connection->connect("127.0.0.1", capnp().orchestratorPort(), QV_API_LEVEL_6);
  EXPECT_TRUE(connection->isConnected());
  EXPECT_EQ(connection->getIntegerData(kRevision), kRevisionValue);
  EXPECT_EQ(connection->getDoubleData(NodePath("/dev77/demods/0/rate")), 1000);
  EXPECT_FALSE(connection->requiresRevisionCheck());
}

}  // namespace
}  // namespace qvn::broker
