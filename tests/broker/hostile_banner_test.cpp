#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker_client_connection.hpp"
#include "connection_factory/brief_binmsg.hpp"
#include "connection_factory/main_client_connection_factory.hpp"
#include "foundation/exception.hpp"

namespace qvn::broker {
namespace {

using namespace std::chrono_literals;

// A service of another protocol on the port: it greets a connection with the
// banner, never ends it with a line feed and then says nothing more. One that
// greets only once stops listening after its first connection, so that the
// second protocol's attempt is refused.
class BannerPeer {
 public:
  BannerPeer(std::string banner, bool once)
      : banner_(std::move(banner)), once_(once), listener_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe(stop_) != 0) {
      ADD_FAILURE() << "cannot listen on the loopback interface";
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptUntilStopped(); });
  }

  ~BannerPeer() {
    ::close(stop_[1]);
    acceptor_.join();
    // Ends the greetings still being sent.
    for (const int fd : peers_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& greeting : greetings_) {
      greeting.join();
    }
    for (const int fd : peers_) {
      ::close(fd);
    }
    ::close(listener_);
    ::close(stop_[0]);
  }

  std::uint16_t port() const { return port_; }

 private:
  void acceptUntilStopped() {
    for (;;) {
      pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0 || watched[1].revents != 0) {
        return;
      }
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) {
        continue;
      }
      peers_.push_back(fd);
      greetings_.emplace_back([this, fd] { greet(fd); });
      if (once_) {
        ::shutdown(listener_, SHUT_RDWR);
        return;
      }
    }
  }

  void greet(int fd) const {
    std::size_t sent = 0;
    while (sent < banner_.size()) {
      const ssize_t n = ::send(fd, banner_.data() + sent, banner_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }

  const std::string banner_;
  const bool once_;
  const int listener_;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  // The acceptor's alone until it is joined.
  std::vector<int> peers_;
  std::vector<std::thread> greetings_;
};

// The connection a session makes, with the library's own binary-message and
// broker connections, each waiting only briefly for a hello.
std::unique_ptr<ClientConnection> automaticConnection() {
  ConnectionMakers makers = kernelConnectionMakers();
  makers.binmsg = [] { return test::makeBinmsgWithHelloLimit(200ms); };
  makers.broker = [](kj::Network& network,
                     kj::Timer& timer) -> std::unique_ptr<AsyncClientConnection> {
    return std::make_unique<BrokerClientConnection>(network, timer, kernelConnectionMakers(),
                                                    300ms);
  };
  return MainClientConnectionFactory(std::move(makers)).makeClientConnection(ServerKind::automatic);
}

// Both protocols fail on such a peer, each for its own reason: the binary
// messages find no line, the broker no hello, no hello in time or no
// listener, or, under load, a connection the peer reset as it stopped
// listening. Whichever it is, the process must live on and every connect end
// in a library error, however many connects fail at the same time.
TEST(HostileBannerTest, EveryConnectToAPeerOfAnotherProtocolEndsInAConnectError) {
  struct Row {
    const char* name;
    std::string banner;
    bool once;
  };
  const std::string shortBanner(100, 'x');
  const std::string longBanner(std::size_t{4} << 20, 'y');
  const std::vector<Row> rows{
      {"a short banner on every connection", shortBanner, false},
      {"a banner longer than any line on every connection", longBanner, false},
      {"a short banner, then no more connections", shortBanner, true},
      {"a banner longer than any line, then no more connections", longBanner, true},
  };
  constexpr int kCallers = 10;
  constexpr int kRounds = 3;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        for (int round = 0; round < kRounds; ++round) {
          BannerPeer peer(row.banner, row.once);
          auto connection = automaticConnection();
          std::string failure = "connected";
          try {
            connection->connect("127.0.0.1", peer.port(), QV_API_LEVEL_6);
          } catch (const Exception& e) {
            failure = e.what();
          }
          std::lock_guard lock(mutex);
          failures.push_back(failure);
        }
      });
    }
    for (std::thread& caller : callers) {
      caller.join();
    }
    ASSERT_EQ(failures.size(), std::size_t{kCallers * kRounds});
    for (const std::string& failure : failures) {
      EXPECT_NE(failure, "connected");
      EXPECT_FALSE(failure.empty());
    }
  }
}

}  // namespace
}  // namespace qvn::broker
