// GCC 12 reports a false maybe-uninitialized inside kj::Maybe when a promise
// carries a result through then().
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "broker/broker_client_connection.hpp"
#include "broker_test_support.hpp"
#include "simserver/capnp_server.hpp"
#include "simserver/sim_server.hpp"

namespace qvn::broker {
namespace {

using fixtures::Failure;

constexpr const char* kLost =
    "Lost connection to the data server. This usually means that the dataserver was either "
    "stopped or exited due to an error.";
const NodePath kSample2345("/dev2345/demods/0/sample");
const NodePath kSample77("/dev77/demods/0/sample");

class PollTest : public fixtures::BrokerConnectionTest {
 protected:
  ~PollTest() noexcept override {}

  // The path of the next polled event; empty when none came in time.
  std::string next(BrokerClientConnection& connection, int timeoutMs = 2000) {
    wait(connection.poll(*event, std::chrono::milliseconds(timeoutMs)));
    std::string path = event->path;
    for (char& c : path) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return path;
  }

  // Polls until every path was served once, at most the count of polls; the
  // paths in the order they came.
  std::vector<std::string> pollUntilAll(BrokerClientConnection& connection,
                                        const std::set<std::string>& wanted, int polls) {
    std::vector<std::string> served;
    std::set<std::string> seen;
    for (int i = 0; i < polls && seen != wanted; ++i) {
      const std::string path = next(connection, 500);
      if (!path.empty()) {
        served.push_back(path);
        if (wanted.count(path) != 0) {
          seen.insert(path);
        }
      }
    }
    return served;
  }

  std::unique_ptr<QVEvent> event = std::make_unique<QVEvent>();
};

TEST_F(PollTest, ValuesOfTwoKernelsAreServedInTurn) {
  auto connection = connected();
  wait(connection->subscribe(kSample2345));
  wait(connection->subscribe(kSample77));
  pollUntilAll(*connection, {kSample2345.str(), kSample77.str()}, 40);
  turn(200);
  std::vector<std::string> served;
  for (int i = 0; i < 6; ++i) {
    served.push_back(next(*connection));
  }
  for (std::size_t i = 1; i < served.size(); ++i) {
    EXPECT_NE(served[i], served[i - 1]) << "both paths had values queued: they alternate";
  }
}

TEST_F(PollTest, ATimeOutOfZeroWaitsBrieflyForNothing) {
  auto connection = connected();
  EXPECT_EQ(next(*connection, 0), "");
  EXPECT_EQ(event->valueType, QV_VALUE_TYPE_NONE);
  EXPECT_EQ(next(*connection, -5), "");
}

TEST_F(PollTest, AStoppedOrchestratorFailsAPollAtOnce) {
  auto connection = connected();
  kj_asio::Hopefully<void> ended = connection->onDisconnect();
  capnp().stopOrchestrator();
  wait(kj::mv(ended));
  EXPECT_TRUE(connection->isConnected()) << "until disconnect";
  const Failure lost = failure(connection->poll(*event, std::chrono::milliseconds(600000)));
  EXPECT_EQ(lost.type, "QVIOConnectionResetException");
  EXPECT_EQ(lost.text, kLost);
  EXPECT_EQ(wait(connection->getIntegerData(fixtures::kRevision)), fixtures::kRevisionValue)
      << "connected kernels still serve";
}

TEST_F(PollTest, ValuesOfALostKernelAreStillDelivered) {
  auto connection = connected();
  wait(connection->subscribe(kSample77));
  ASSERT_EQ(next(*connection), kSample77.str());
  turn(300);
  capnp().stopKernel(capnp().kernelFor("dev77").setup.uid);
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
  for (auto [device, server, uid] : {std::tuple<const char*, simserver::SimServer*, int>{
                                         "dev88", &dev88, 9},
                                     {"dev89", &dev89, 10}}) {
    simserver::KernelAnswer answer;
    answer.port = server->port();
    answer.uid = fixtures::uidBytes(static_cast<std::uint8_t>(uid));
    answer.protocol = 0;
    capnp().setKernelAnswer(device, answer);
  }
  auto connection = connected();
  wait(connection->subscribe(kSample77));
  wait(connection->subscribe(NodePath("/dev88/demods/0/sample")));
  wait(connection->subscribe(NodePath("/dev89/demods/0/sample")));
  const std::set<std::string> all = {kSample77.str(), "/dev88/demods/0/sample",
                                     "/dev89/demods/0/sample"};
  const std::vector<std::string> served = pollUntilAll(*connection, all, 60);
  EXPECT_EQ(std::set<std::string>(served.begin(), served.end()), all);
}

}  // namespace
}  // namespace qvn::broker
