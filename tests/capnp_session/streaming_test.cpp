#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "capnp_session/capnp_lazy_node_event.hpp"
#include "capnp_session/protocol_values.hpp"
#include "capnp_session/session_fixture.hpp"
#include "foundation/exception.hpp"
#include "support/log_capture.hpp"

namespace qvn::capnp_session {
namespace {

const std::string kRate = "/dev1/demods/0/rate";

class StreamingTest : public test::SessionTest {
 protected:
  ~StreamingTest() noexcept override {}
};

TEST_F(StreamingTest, PushedBatchesReachTheSinkInOrderUntilTheLifetimeEnds) {
  auto lifetime = connection->subscribe(kRate, sink).wait(waitScope).get();
  push(kRate, {kRate, kRate, kRate});
  push(kRate, {});
  push(kRate, {"/DEV1/Demods/0/RATE"});
  using Value = std::pair<std::string, double>;
  EXPECT_EQ(sink.values, (std::vector<Value>{{kRate, 1}, {kRate, 2}, {kRate, 3},
                                             {"/DEV1/Demods/0/RATE", 1}}));

  // A value of another path never reaches the sink under it; one record says so.
  {
    qvn::test::LogCapture log;
    push(kRate, {"/dev1/demods/1/rate", kRate, "/dev1/oscs/0/freq"});
    EXPECT_EQ(sink.values.size(), 5u);
    EXPECT_EQ(sink.values.back(), Value(kRate, 2));
    const auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                              return m.find("pushed for the subscription of") != std::string::npos;
                            }),
              1)
        << log.text();
    EXPECT_TRUE(log.contains("Dropped a value of path '/dev1/demods/1/rate'"));
  }

  { auto ended = kj::mv(lifetime); }
  const std::string failure = pushFailure(kRate, {kRate});
  EXPECT_NE(failure.find("Client requested to unsubscribe from node " + kRate),
            std::string::npos)
      << failure;
  EXPECT_EQ(sink.values.size(), 5u);
}

TEST_F(StreamingTest, OtherMethodsOfTheStreamingHandleAreUnimplemented) {
  auto lifetime = connection->subscribe(kRate, sink).wait(waitScope).get();
  auto handle = kernel->handles.find(kRate)->second;
  auto call = handle.typelessRequest(qvn_capnp::StreamingHandle::_capnpPrivate::typeId, 1,
                                     nullptr);
  try {
    call.send().wait(waitScope);
    ADD_FAILURE() << "no failure";
  } catch (const kj::Exception& e) {
    EXPECT_EQ(e.getType(), kj::Exception::Type::UNIMPLEMENTED);
    EXPECT_NE(std::string(e.getDescription().cStr())
                  .find("qvn/session/session_protocol.capnp:StreamingHandle"),
              std::string::npos)
        << e.getDescription().cStr();
  }
  EXPECT_TRUE(sink.values.empty());
}

std::string serverErrorOf(LazyNodeEvent& event, QVEvent& target) {
  try {
    static_cast<CapnProtoLazyNodeEvent&>(event).fillEvent(target);
  } catch (const ApiServerException& e) {
    return std::to_string(e.errorCode()) + " " + e.what();
  }
  return "";
}

TEST_F(StreamingTest, LazyEventsDecodeOnTheConsumersThreadAfterTheirConnectionIsGone) {
  kernel->values["/dev1/demods/0/rate"] = 1.5;
  kernel->values["/dev1/demods/0/sample"] = -2.5;
  auto events = connection->getNodes("/dev1/demods/0", 0).wait(waitScope).get();
  ASSERT_EQ(events.size(), 3u);
  connection = nullptr;
  rpc = nullptr;
  kernel = nullptr;
  waitScope.poll();

  std::thread consumer([&events] {
    auto event = std::make_unique<QVEvent>();
    auto& first = static_cast<CapnProtoLazyNodeEvent&>(*events[0]);
    EXPECT_TRUE(first.hasMoreData());
    first.fillEvent(*event);
    EXPECT_FALSE(first.hasMoreData());
    EXPECT_EQ(event->valueType, 32u);
    EXPECT_STREQ(event->path, "/DEV1/DEMODS/0/RATE");
    double value;
    std::memcpy(&value, event->data + 8, sizeof(value));
    EXPECT_EQ(value, 1.5);

    event->valueType = 99;
    const std::string error = serverErrorOf(*events[1], *event);
    EXPECT_EQ(event->valueType, 0u);
    EXPECT_NE(error.find("16387 "), std::string::npos) << error;
    EXPECT_NE(error.find("no node /dev1/demods/0/order"), std::string::npos) << error;

    static_cast<CapnProtoLazyNodeEvent&>(*events[2]).fillEvent(*event);
    std::memcpy(&value, event->data + 8, sizeof(value));
    EXPECT_EQ(value, -2.5);
    events.clear();
  });
  consumer.join();
  waitScope.poll();
}

TEST_F(StreamingTest, ALongVectorTakesTwoFills) {
  test::ReplyMaker<qvn_capnp::Session::GetValuesResults> reply;
  auto entry = reply.root().initResult(1)[0].initOk();
  entry.initMetadata().setPath("/dev1/demods/0/wave");
  auto vector = entry.initValue().initVectorData();
  vector.setValueType(67);
  vector.setVectorElementType(1);
  vector.initData(6000000);
  kj_asio::GarbageCollector collector;
  const int released = test::releasedReplies();
  {
    auto events = toLazyNodeEvents(collector, reply.response());
    ASSERT_EQ(events.size(), 1u);
    auto& event = static_cast<CapnProtoLazyNodeEvent&>(*events[0]);
    auto target = std::make_unique<QVEvent>();
    event.fillEvent(*target);
    EXPECT_TRUE(event.hasMoreData());
    event.fillEvent(*target);
    EXPECT_FALSE(event.hasMoreData());
    std::uint64_t first;
    std::memcpy(&first, target->data + 24, sizeof(first));
    EXPECT_EQ(first, 2097000u);
  }
  EXPECT_EQ(test::releasedReplies(), released);
  waitScope.poll();
  EXPECT_EQ(test::releasedReplies(), released + 1);

  test::ReplyMaker<qvn_capnp::Session::GetValuesResults> empty;
  empty.root().initResult(0);
  EXPECT_TRUE(toLazyNodeEvents(collector, empty.response()).empty());
  test::ReplyMaker<qvn_capnp::Session::GetValuesResults> absent;
  absent.root();
  EXPECT_THROW(toLazyNodeEvents(collector, absent.response()), ApiInternalException);
}

}  // namespace
}  // namespace qvn::capnp_session
