/*
 * Checks which kind of connection MainAsyncClientConnectionFactory makes for each wire protocol,
 * using makers that return fakes. The makers store the network and sink they are handed in the
 * fixture, so a test can compare them by address with the ones given to the factory. Promises are
 * run on the test thread's own loop through waitScope. Log lines are captured at trace severity,
 * and the earlier severity is put back afterwards.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connection/async_connection_adapter.hpp"
#include "connection_factory/main_async_client_connection_factory.hpp"
#include "foundation/exception.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"
#include "foundation/logging/log_level.hpp"
#include "support/connection_fakes.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::FakeScript;

// Drops every value; the tests only need an object whose address they can recognise.
class DiscardingSink final : public Sink<qvn_capnp::AnnotatedValue::Reader> {
 public:
  void put(const qvn_capnp::AnnotatedValue::Reader&) override {}
};

class MainAsyncFactoryTest : public kj_asio::test::KjLoopTest {
 protected:
  // The member level is initialized before this body runs, so it still holds the severity from
  // before the change.
  MainAsyncFactoryTest() { logging::setFileLogLevel(logging::trace); }
  ~MainAsyncFactoryTest() noexcept override { logging::setFileLogLevel(level); }

  // wait runs the loop until the promise is done and yields a result object; get then returns the
  // connection or throws the stored failure.
  std::unique_ptr<AsyncClientConnection> make(std::optional<qvn_capnp::ClientWireProtocol> protocol) {
    return factory.makeAsyncClientConnection("localhost", 8004, QV_API_LEVEL_6, protocol)
        .wait(waitScope)
        .get();
  }

  std::shared_ptr<FakeScript> binmsg = std::make_shared<FakeScript>();
  std::shared_ptr<FakeScript> broker = std::make_shared<FakeScript>();
  std::shared_ptr<FakeScript> capnp = std::make_shared<FakeScript>();
  kj::Network* brokerNetwork = nullptr;
  Sink<qvn_capnp::AnnotatedValue::Reader>* capnpSink = nullptr;
  DiscardingSink sink;
  // The makers capture this and read the scripts when called. The sink is passed by reference, so
  // it is declared earlier and outlives the factory.
  MainAsyncClientConnectionFactory factory{
      context->getNetwork(), context->getTimer(), sink,
      ConnectionMakers{
          [this] { return std::make_unique<test::FakeBlockingConnection>(binmsg); },
          [this](kj::Network& network, kj::Timer& timer) {
            brokerNetwork = &network;
            return std::make_unique<test::FakeAsyncConnection>(broker, &timer);
          },
          [this](kj::Network&, kj::Timer& timer, Sink<qvn_capnp::AnnotatedValue::Reader>& s) {
            capnpSink = &s;
            return std::make_unique<test::FakeAsyncConnection>(capnp, &timer);
          }}};
  const logging::Severity level = logging::fileLogLevel();
  test::LogCapture log;
};

TEST_F(MainAsyncFactoryTest, ABinaryMessageKernelGetsAConnectedAdapterAtOnce) {
  auto launched = factory.makeAsyncClientConnection("localhost", 8004, QV_API_LEVEL_6,
                                                    qvn_capnp::ClientWireProtocol::BINMSG);
  // Checked before any wait: the connect has already run inside the call, without a turn of the
  // loop.
  EXPECT_EQ(binmsg->calls, std::vector<std::string>{"connect"});
  auto connection = launched.wait(waitScope).get();
  EXPECT_NE(dynamic_cast<AsyncConnectionAdapter*>(connection.get()), nullptr);
  EXPECT_TRUE(connection->isConnected());
  // A binary-message connection is made without the "Will create" line that the other two kinds
  // log.
  for (const std::string& message : log.messages()) {
    EXPECT_EQ(message.find("Will create"), std::string::npos) << message;
  }
}

TEST_F(MainAsyncFactoryTest, AFailedConnectIsTheResultAndTheConnectionIsGone) {
  binmsg->connectFailures.push_back([] { BOOST_THROW_EXCEPTION(ApiConnectionException()); });
  auto outcome = factory
                     .makeAsyncClientConnection("localhost", 8004, QV_API_LEVEL_6,
                                                qvn_capnp::ClientWireProtocol::BINMSG)
                     .wait(waitScope);
  // The wait above did not throw: the failure travels inside the outcome and appears only at get.
  EXPECT_THROW(outcome.get(), ApiConnectionException);
  // The outcome is still alive here, so the failed connection was released by the factory and not
  // by dropping the result.
  EXPECT_EQ(binmsg->destroyed, 1);
}

TEST_F(MainAsyncFactoryTest, WithoutAWireProtocolABrokerOnTheLoopsNetwork) {
  auto connection = make(std::nullopt);
  EXPECT_EQ(broker->calls, std::vector<std::string>{"connect"});
  // Compares addresses: the broker must use the loop's own network object, not another one.
  EXPECT_EQ(brokerNetwork, &context->getNetwork());
  EXPECT_EQ(capnp->made, 0);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Will create a new async broker connection"});
}

TEST_F(MainAsyncFactoryTest, TheCapnpProtocolGetsAKernelConnectionWithTheSink) {
  auto connection = make(qvn_capnp::ClientWireProtocol::CAPNP);
  EXPECT_EQ(capnp->calls, std::vector<std::string>{"connect"});
  // The kernel connection must get the caller's sink itself, since a different one would swallow
  // the values meant for the caller.
  EXPECT_EQ(capnpSink, &sink);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Will create a new async capnp connection"});
}

}  // namespace
}  // namespace qvn
