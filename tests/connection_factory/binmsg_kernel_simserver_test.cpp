#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "binmsg/binmsg_connection.hpp"
#include "connection_factory/main_async_client_connection_factory.hpp"
#include "foundation/kj_asio/delay_for.hpp"
#include "foundation/kj_asio/kj_loop_test.hpp"
#include "simserver/sim_server.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;

const NodePath kSample("/dev2345/demods/0/sample");
const NodePath kDemodRate("/dev2345/demods/0/rate");
// Device ticks between two samples at the default rate.
constexpr std::uint64_t kSampleInterval = 60000;

class NoSink final : public Sink<qvn_capnp::AnnotatedValue::Reader> {
 public:
  void put(const qvn_capnp::AnnotatedValue::Reader&) override {}
};

// A binary-message kernel as the broker reaches it: the real connection
// behind the asynchronous adapter, on the loop of the test thread. The
// devices' clock moves only when the test says so, so nothing streams
// before.
class BinmsgKernelTest : public kj_asio::test::KjLoopTest {
 protected:
  static simserver::SimServerOptions options(std::shared_ptr<simserver::ManualClock> clock) {
    simserver::SimServerOptions options;
    options.clock = std::move(clock);
    return options;
  }

  void SetUp() override {
    connection = factory
                     .makeAsyncClientConnection("127.0.0.1", server.port(), QV_API_LEVEL_6,
                                                qvn_capnp::ClientWireProtocol::BINMSG)
                     .wait(waitScope)
                     .get();
    connection->subscribe(kSample).wait(waitScope).get();
  }

  // Ticks every millisecond of the loop's timer; the given tick lets the
  // devices produce one sample.
  kj::Promise<void> tick(int sampleAt) {
    return kj_asio::delayFor(context->getTimer(), 1).then([this, sampleAt] {
      if (++ticks == sampleAt) {
        clock->advance(kSampleInterval);
      }
      return tick(sampleAt);
    });
  }

  std::shared_ptr<simserver::ManualClock> clock = std::make_shared<simserver::ManualClock>();
  simserver::SimServer server{options(clock)};
  NoSink sink;
  MainAsyncClientConnectionFactory factory{
      context->getNetwork(), context->getTimer(), sink,
      ConnectionMakers{[] { return std::make_unique<binmsg::BinmsgConnection>(); }, {}, {}}};
  std::unique_ptr<AsyncClientConnection> connection;
  std::unique_ptr<QVEvent> event = std::make_unique<QVEvent>();
  int ticks = 0;
};

// The poll ends only with the sample that the fifth tick lets the devices
// produce: a poll holding the loop would wait out its whole time-out empty.
TEST_F(BinmsgKernelTest, TheLoopsTimersKeepTickingWhileAPollWaits) {
  auto ticking = tick(5).eagerlyEvaluate(nullptr);
  connection->poll(*event, 5000ms).wait(waitScope).get();
  EXPECT_EQ(event->valueType, QV_VALUE_TYPE_DEMOD_SAMPLE);
  EXPECT_GE(ticks, 5);
}

TEST_F(BinmsgKernelTest, ADroppedPollLeavesTheConnectionUsable) {
  {
    auto polling = connection->poll(*event, 5000ms);
    kj_asio::delayFor(context->getTimer(), 20).wait(waitScope);
  }
  EXPECT_EQ(connection->getDoubleData(kDemodRate).wait(waitScope).get(), 1000.0);
  clock->advance(kSampleInterval);
  connection->poll(*event, 5000ms).wait(waitScope).get();
  EXPECT_EQ(event->valueType, QV_VALUE_TYPE_DEMOD_SAMPLE);
  EXPECT_TRUE(connection->isConnected());
}

}  // namespace
}  // namespace qvn
