/*
 * Follows values from the simulated kernel to the client along two routes. On the first,
 * subscribe() returns a lifetime object, and while that exists pushed batches land in the sink;
 * samples depend on a simulated clock, so advancing it by a known number of ticks yields a known
 * number of them. On the second, a reply becomes lazy events that stay undecoded until fillEvent()
 * writes them into a QVEvent, possibly on another thread and after the connection is gone. The
 * reply behind such events is released later, when the event loop of the thread that made them
 * runs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "capnp_session/capnp_lazy_node_event.hpp"
#include "capnp_session/protocol_values.hpp"
#include "capnp_session/session_fixture.hpp"
#include "foundation/exception.hpp"

namespace qvn::capnp_session {
// Named, so that batched builds keep each file's helpers apart.
namespace streaming_cases {

using simserver::PushFault;

const std::string kSample = "/dev2345/demods/0/sample";
const std::string kFreq = "/dev2345/oscs/0/freq";
// Ticks between two samples at the demodulators' initial rate of 1000/s.
constexpr std::uint64_t kTicksPerSample = 60000;

class StreamingTest : public test::SessionTest {
 protected:
  ~StreamingTest() noexcept override {}

  // One value can carry many samples, so the number of values in the sink says nothing about how
  // many samples arrived.
  std::size_t samples() const {
    std::size_t count = 0;
    for (const auto& value : sink.values) {
      count += value.samples;
    }
    return count;
  }

  void pushFault(PushFault fault) {
    simserver::CapnpFaults faults;
    faults.nextPush = fault;
    setFaults(faults);
  }
};

TEST_F(StreamingTest, PushedBatchesReachTheSinkInOrderUntilTheLifetimeEnds) {
  auto lifetime = connection->subscribe(kSample, sink).wait(waitScope).get();
  for (int batch = 0; batch < 3; ++batch) {
    clock->advance(20000 * kTicksPerSample);
    // The count is cumulative: 20000, 40000 and then 60000 samples.
    ASSERT_TRUE(waitFor([&] { return samples() == 20000u * (batch + 1); })) << samples();
  }
  EXPECT_GT(sink.values.size(), 3u);
  for (std::size_t i = 0; i < sink.values.size(); ++i) {
    EXPECT_EQ(sink.values[i].path, kSample);
    if (i > 0) {
      // Values join without gap or overlap: one of 100 samples is followed by a timestamp 100 *
      // 60000 = 6000000 ticks later.
      EXPECT_EQ(sink.values[i].timestamp,
                sink.values[i - 1].timestamp + sink.values[i - 1].samples * kTicksPerSample);
    }
  }

  // A batch without values reaches nothing; the one behind it arrives whole.
  pushFault(PushFault::empty);
  const std::size_t before = sink.values.size();
  clock->advance(100 * kTicksPerSample);
  // The 60000 samples so far plus the 100 of this advance; the empty batch must neither add a
  // value nor cost one.
  ASSERT_TRUE(waitFor([&] { return samples() == 60100u; })) << samples();
  EXPECT_EQ(sink.values.size(), before + 1);
  EXPECT_TRUE(pushFailures().empty());

  // The server does not look at paths: a value pushed under another path
  // reaches the sink with it, which files it there.
  for (int batch = 1; batch <= 2; ++batch) {
    // Each batch of 20000 samples comes as three vectors; the fault renames
    // the first.
    pushFault(PushFault::otherPath);
    clock->advance(20000 * kTicksPerSample);
    // One value came from the 100 samples and three come with each batch, so the sink reaches
    // before + 4 and then before + 7. The renamed vector is the first of the latest three.
    ASSERT_TRUE(waitFor([&] { return sink.values.size() == before + 1 + 3 * batch; }))
        << sink.values.size();
    EXPECT_EQ(sink.values[sink.values.size() - 3].path, "/qv/about/revision");
    EXPECT_EQ(sink.values.back().path, kSample);
  }

  // Once the lifetime ends, the next push fails and the sink stays as it was.
  const std::size_t kept = sink.values.size();
  { auto ended = kj::mv(lifetime); }
  ASSERT_TRUE(pushesFail([&] { clock->advance(100 * kTicksPerSample); }));
  const std::string failure = pushFailures().front();
  EXPECT_NE(failure.find("disconnected"), std::string::npos) << failure;
  EXPECT_NE(failure.find("Client requested to unsubscribe from node " + kSample),
            std::string::npos)
      << failure;
  EXPECT_EQ(sink.values.size(), kept);
}

TEST_F(StreamingTest, OtherMethodsOfTheStreamingHandleAreUnimplemented) {
  auto lifetime = connection->subscribe(kFreq, sink).wait(waitScope).get();
  pushFault(PushFault::otherMethod);
  double value = 2000;
  // Each run of the lambda writes a new value, 2001 first, so that the node really changes and a
  // push follows.
  ASSERT_TRUE(pushesFail([&] { write(kFreq, ++value); }));
  const std::string failure = pushFailures().front();
  EXPECT_NE(failure.find("unimplemented"), std::string::npos) << failure;
  EXPECT_NE(failure.find("qvn/session/session_protocol.capnp:StreamingHandle"),
            std::string::npos)
      << failure;
  EXPECT_TRUE(sink.values.empty());
}

// Gives the code and text of a server error, or an empty string when the fill succeeds. The cast
// is unchecked, so the event has to be a CapnProtoLazyNodeEvent; other exceptions pass through.
std::string serverErrorOf(LazyNodeEvent& event, QVEvent& target) {
  try {
    static_cast<CapnProtoLazyNodeEvent&>(event).fillEvent(target);
  } catch (const ApiServerException& e) {
    return std::to_string(e.errorCode()) + " " + e.what();
  }
  return "";
}

TEST_F(StreamingTest, LazyEventsDecodeOnTheConsumersThreadAfterTheirConnectionIsGone) {
  clock->advance(123456789);
  // time, the write-only echowrite and echoread
  auto events = connection->getNodes("/dev2345/status", 0).wait(waitScope).get();
  ASSERT_EQ(events.size(), 3u);
  // Connection, RPC system and kernel are all gone before the first event is decoded, so the
  // events have to hold on to the reply themselves.
  connection = nullptr;
  rpc = nullptr;
  server.capnp().stopKernel(server.capnp().kernelFor("dev2345").setup.uid);
  waitScope.poll();

  std::thread consumer([&events] {
    auto event = std::make_unique<QVEvent>();
    auto& first = static_cast<CapnProtoLazyNodeEvent&>(*events[0]);
    EXPECT_TRUE(first.hasMoreData());
    first.fillEvent(*event);
    EXPECT_FALSE(first.hasMoreData());
    EXPECT_EQ(event->valueType, QV_VALUE_TYPE_INTEGER_DATA_TS);
    EXPECT_STREQ(event->path, "/DEV2345/STATUS/TIME");
    std::int64_t value;
    // The integer starts 8 bytes into the data; memcpy reads it without relying on alignment. It
    // equals the ticks the clock was advanced by at the start.
    std::memcpy(&value, event->data + 8, sizeof(value));
    EXPECT_EQ(value, 123456789);

    // A marker that the failing fill has to replace with 0, so that no stale type is left beside
    // the error.
    event->valueType = 99;
    const std::string error = serverErrorOf(*events[1], *event);
    EXPECT_EQ(event->valueType, 0u);
    EXPECT_NE(error.find(std::to_string(0x8020) + " "), std::string::npos) << error;
    EXPECT_NE(error.find("ECHOWRITE"), std::string::npos) << error;

    static_cast<CapnProtoLazyNodeEvent&>(*events[2]).fillEvent(*event);
    EXPECT_STREQ(event->path, "/DEV2345/STATUS/ECHOREAD");
    // The events are destroyed on the consumer's thread. The poll after the join then lets the
    // loop of the test's thread do what they left to it.
    events.clear();
  });
  consumer.join();
  waitScope.poll();
}

TEST(LazyEventTest, ALongVectorTakesTwoFillsAndItsReplyIsReleasedOnce) {
  auto context = kj_asio::ThreadLocalExecutionContext::getOrCreate();
  test::ReplyMaker<qvn_capnp::Session::GetValuesResults> reply;
  auto entry = reply.root().initResult(1)[0].initOk();
  entry.initMetadata().setPath("/dev2345/demods/0/wave");
  auto vector = entry.initValue().initVectorData();
  vector.setValueType(67);
  vector.setVectorElementType(1);
  vector.initData(6000000);
  kj_asio::GarbageCollector collector;
  // The counter is shared between tests, so only its change from here on is compared.
  const int released = test::releasedReplies();
  {
    auto events = toLazyNodeEvents(collector, reply.response());
    ASSERT_EQ(events.size(), 1u);
    auto& event = static_cast<CapnProtoLazyNodeEvent&>(*events[0]);
    auto target = std::make_unique<QVEvent>();
    // The 6000000 bytes do not fit into one target, so the event keeps its position and
    // hasMoreData() asks for a second fill.
    event.fillEvent(*target);
    EXPECT_TRUE(event.hasMoreData());
    event.fillEvent(*target);
    EXPECT_FALSE(event.hasMoreData());
    std::uint64_t first;
    std::memcpy(&first, target->data + 24, sizeof(first));
    EXPECT_EQ(first, 2097000u);
  }
  // Destroying the events only schedules the release; it happens once the loop runs, and then
  // exactly once.
  EXPECT_EQ(test::releasedReplies(), released);
  context->getWaitScope().poll();
  EXPECT_EQ(test::releasedReplies(), released + 1);

  test::ReplyMaker<qvn_capnp::Session::GetValuesResults> empty;
  // A list of length 0 is a valid reply without events, while a result that was never set is an
  // error.
  empty.root().initResult(0);
  EXPECT_TRUE(toLazyNodeEvents(collector, empty.response()).empty());
  test::ReplyMaker<qvn_capnp::Session::GetValuesResults> absent;
  absent.root();
  EXPECT_THROW(toLazyNodeEvents(collector, absent.response()), ApiInternalException);
}

}  // namespace streaming_cases
}  // namespace qvn::capnp_session
