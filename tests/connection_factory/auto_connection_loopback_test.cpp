#include <gtest/gtest.h>

#include <kj/async-io.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "binmsg/loopback.hpp"
#include "connection/pre_capnp_handshake.hpp"
#include "connection_factory/brief_binmsg.hpp"
#include "connection_factory/main_client_connection_factory.hpp"
#include "foundation/exception.hpp"
#include "support/connection_fakes.hpp"
#include "support/exact_type.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using test::FakeScript;
using utils::ts::ExceptionOr;

// Connects as a broker does up to the end of the hello: a stream to the
// port, then the client side of the handshake, expecting an orchestrator.
// Its failures are library errors, as a broker's are.
class HandshakeBroker final : public test::FakeAsyncConnection {
 public:
  HandshakeBroker(std::shared_ptr<FakeScript> script, kj::Network& network, kj::Timer& timer)
      : FakeAsyncConnection(script, &timer), script_(script), network_(network) {}
  ~HandshakeBroker() noexcept override = default;

  Hopefully<void> connect(const std::string& host, std::uint16_t port,
                          QVAPIVersion_enum) override {
    script_->record("connect");
    return network_.parseAddress(host, port)
        .then([](kj::Own<kj::NetworkAddress> address) {
          return address->connect().attach(kj::mv(address));
        })
        .then([](kj::Own<kj::AsyncIoStream> stream)
                  -> kj::Promise<ExceptionOr<PreCapnpHandshake::HandShakeResult>> {
          return PreCapnpHandshake::doClientSideHandshake(
              kj::mv(stream), PreCapnpHandshake::ServerType::orchestrator);
        })
        .then(
            [this](ExceptionOr<PreCapnpHandshake::HandShakeResult>&& shaken) {
              return utils::ts::captureExceptions(
                  [&] { stream_ = std::move(shaken).get().stream; });
            },
            [](kj::Exception&& failure) {
              return utils::ts::captureExceptions([&] {
                BOOST_THROW_EXCEPTION(QVIOException(failure.getDescription().cStr()));
              });
            });
  }
  bool isConnected() override { return stream_.get() != nullptr; }

 private:
  std::shared_ptr<FakeScript> script_;
  kj::Network& network_;
  kj::Own<kj::AsyncIoStream> stream_;
};

// Zero bytes up to the length of a Cap'n Proto hello.
std::string padded(std::string text) {
  text.resize(256, '\0');
  return text;
}

std::string helloOf(const std::string& kind) {
  return padded(R"({"kind":")" + kind + R"(","schema":"1.4.0"})");
}

// Sends a hello frame on each of the given number of connections and holds
// them open until it ends.
class HelloPeer {
 public:
  HelloPeer(std::string hello, int connections)
      : thread_([this, hello, connections] {
          for (int i = 0; i < connections; ++i) {
            sockets_.push_back(std::make_unique<test::PeerSocket>(listener_.accept()));
            sockets_.back()->send(hello);
          }
        }) {}
  ~HelloPeer() { thread_.join(); }

  std::uint16_t port() const { return listener_.port(); }

 private:
  test::LoopbackListener listener_;
  std::vector<std::unique_ptr<test::PeerSocket>> sockets_;
  std::thread thread_;
};

std::uint16_t portWithoutListener() { return test::LoopbackListener().port(); }

// The real binary-message connection tries first; the broker is a fake that
// goes as far as the handshake.
class AutoConnectionOverLoopbackTest : public ::testing::Test {
 protected:
  std::unique_ptr<ClientConnection> makeAutoConnection() {
    ConnectionMakers makers{
        [this] {
          ++binmsgMade;
          return test::makeBriefBinmsg();
        },
        [broker = broker](kj::Network& network, kj::Timer& timer) {
          return std::make_unique<HandshakeBroker>(broker, network, timer);
        },
        {}};
    return MainClientConnectionFactory(std::move(makers), 200ms)
        .makeClientConnection(ServerKind::automatic);
  }

  int binmsgMade = 0;
  std::shared_ptr<FakeScript> broker = std::make_shared<FakeScript>();
};

TEST_F(AutoConnectionOverLoopbackTest, ABrokerAtThePortTakesOver) {
  HelloPeer peer(helloOf("orchestrator"), 2);
  auto connection = makeAutoConnection();
  connection->connect("127.0.0.1", peer.port(), QV_API_LEVEL_6);
  EXPECT_TRUE(connection->isConnected());
  EXPECT_FALSE(connection->requiresRevisionCheck());
}

TEST_F(AutoConnectionOverLoopbackTest, TheBrokersRefusalReachesTheCaller) {
  struct Row {
    std::string name;
    std::string hello;
    std::string message;
  };
  const std::vector<Row> rows{
      {"a kernel instead of an orchestrator", helloOf("mxr"),
       "The server is not supported. This usually indicates a outdated client. Please update "
       "the client to the latest Orvion release."},
      {"another protocol", padded("QVN binary message server\n"),
       "The server cannot be recognized as a Quorvane Server. Please make sure host and port "
       "are correct."},
      // Its refusal of the level reaches the automatic connection as a plain
      // client error, so the broker is tried all the same.
      {"a server of the older family at a level it refuses",
       padded("qvServer V1.2 revision 12345\n"),
       "The server cannot be recognized as a Quorvane Server. Please make sure host and port "
       "are correct."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HelloPeer peer(row.hello, 2);
    auto connection = makeAutoConnection();
    try {
      connection->connect("127.0.0.1", peer.port(), QV_API_LEVEL_6);
      ADD_FAILURE() << "connected";
    } catch (const Exception& e) {
      EXPECT_TRUE(test::isExactly<Exception>(e)) << typeid(e).name();
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

TEST_F(AutoConnectionOverLoopbackTest, NothingListeningFailsBothWays) {
  auto connection = makeAutoConnection();
  try {
    connection->connect("127.0.0.1", portWithoutListener(), QV_API_LEVEL_6);
    ADD_FAILURE() << "connected";
  } catch (const Exception& e) {
    EXPECT_TRUE(test::isExactly<Exception>(e)) << typeid(e).name();
    EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
    EXPECT_EQ(e.errorCode(), result::error) << "the broker's code";
  }
  EXPECT_FALSE(connection->isConnected());
  // A server started on the port later is reached: the next connect starts
  // with binary messages again.
  EXPECT_TRUE(connection->requiresRevisionCheck());
}

// Nothing answered either protocol, so a later connect tries both again and
// fails the same way.
TEST_F(AutoConnectionOverLoopbackTest, ASilentPeerTimesOutBothWaysAtEveryConnect) {
  test::LoopbackListener silent;
  auto connection = makeAutoConnection();
  try {
    connection->connect("127.0.0.1", silent.port(), QV_API_LEVEL_6);
    ADD_FAILURE() << "connected";
  } catch (const Exception& e) {
    EXPECT_TRUE(test::isExactly<Exception>(e)) << typeid(e).name();
    // The broker's text and code; the first attempt's reason is only logged.
    EXPECT_EQ(std::string(e.what()), "Execution of connect timed out");
    EXPECT_EQ(e.errorCode(), result::error);
  }
  try {
    connection->connect("127.0.0.1", silent.port(), QV_API_LEVEL_6);
    ADD_FAILURE() << "connected";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Execution of connect timed out");
  }
  EXPECT_EQ(binmsgMade, 3);
  EXPECT_EQ(broker->calls, (std::vector<std::string>{"connect", "connect"}));
  EXPECT_EQ(broker->made, 2);
}

}  // namespace
}  // namespace qvn
