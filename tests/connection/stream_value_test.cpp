/*
 * Builds Cap'n Proto messages in memory and checks how the payload of a streamed value is measured
 * and used up. The size computed for a value decides when a view or an owned copy of it counts as
 * exhausted, while advance adds up what has been delivered. The owned copy must also stay readable
 * after the message it came from is freed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <capnp/any.h>
#include <capnp/message.h>

#include "connection/stream_value.hpp"
#include "foundation/exception.hpp"
#include "qvn/qv_types.h"

namespace qvn {
namespace {

using qvn_capnp::AnnotatedValue;

// A message holding one annotated value for the path, filled by the setter.
std::unique_ptr<capnp::MallocMessageBuilder> annotated(
    const std::function<void(qvn_capnp::Value::Builder)>& set) {
  auto message = std::make_unique<capnp::MallocMessageBuilder>();
  auto root = message->initRoot<AnnotatedValue>();
  root.initMetadata().setPath("/dev1/demods/0/sample");
  root.getMetadata().setTimestamp(77);
  // Without a setter the value field stays unset, which the exhaustion test uses as the case of a
  // missing value.
  if (set) {
    set(root.initValue());
  }
  return message;
}

// The reader points into the message and copies nothing, so the message must stay alive as long as
// the reader is used.
AnnotatedValue::Reader readerOf(capnp::MallocMessageBuilder& message) {
  return message.getRoot<AnnotatedValue>().asReader();
}

TEST(StreamValueTest, PayloadSizes) {
  struct Case {
    const char* name;
    std::function<void(qvn_capnp::Value::Builder)> set;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"int64", [](auto v) { v.setInt64(-1); }, 8},
      {"double", [](auto v) { v.setDouble(0.5); }, 8},
      {"complex", [](auto v) { v.initComplex().setReal(1); }, 16},
      {"string", [](auto v) { v.setString("abc"); }, 3},
      {"empty string", [](auto v) { v.setString(""); }, 0},
      {"vector", [](auto v) { v.initVectorData().initData(10); }, 10},
      // Whole structs, not the sum of their fields (16 and 36 bytes).
      {"counter sample", [](auto v) { v.initCntSample(); }, 16},
      {"trigger sample", [](auto v) { v.initTriggerSample(); }, 40},
      {"none", [](auto v) { v.initNone(); }, 0},
  };
  for (const Case& c : cases) {
    auto message = annotated(c.set);
    EXPECT_EQ(payloadSize(readerOf(*message).getValue()), c.size) << c.name;
  }
}

TEST(StreamValueTest, AnUnknownAlternativeIsRefused) {
  auto message = annotated([](auto v) { v.setInt64(1); });
  // The setters cannot produce an unknown alternative, so the 16-bit union tag is overwritten in
  // place. It sits at byte 8 of the data section, behind the 8 bytes of the integer; a schema
  // change that moves it would break this test.
  auto data = capnp::toAny(message->getRoot<AnnotatedValue>().getValue()).getDataSection();
  const std::uint16_t unknown = 9;
  std::memcpy(data.begin() + 8, &unknown, sizeof(unknown));
  EXPECT_THAT(
      [&] { payloadSize(readerOf(*message).getValue()); },
      ::testing::ThrowsMessage<Exception>("Value::Reader contains an unknown union alternative"));
}

TEST(StreamValueTest, ExhaustedOnceItsPayloadIsDelivered) {
  auto none = annotated([](auto v) { v.initNone(); });
  EXPECT_TRUE(StreamValueView(readerOf(*none)).isExhausted());
  auto missing = annotated(nullptr);
  EXPECT_TRUE(StreamValueView(readerOf(*missing)).isExhausted());

  auto text = annotated([](auto v) { v.setString("abc"); });
  StreamValueView view(readerOf(*text));
  EXPECT_FALSE(view.isExhausted());
  // Two of the three bytes leave one outstanding, and the next single byte completes the payload.
  view.advance(2);
  EXPECT_FALSE(view.isExhausted());
  view.advance(1);
  EXPECT_TRUE(view.isExhausted());

  auto vector = annotated([](auto v) { v.initVectorData().initData(10u << 20); });
  OwnedStreamValue owned(readerOf(*vector));
  int polls = 0;
  for (; !owned.isExhausted(); ++polls) {
    owned.advance(QV_EVENT_DATA_SIZE);
  }
  EXPECT_EQ(polls, 3);
  // Each poll is counted at full size, so the total is not capped at the 10,485,760 bytes of the
  // payload. Three polls suffice where two do not, and the last one overshoots.
  EXPECT_EQ(owned.delivered(), 3u * QV_EVENT_DATA_SIZE);
}

TEST(StreamValueTest, AnOwnedCopyOutlivesItsMessage) {
  auto message = annotated([](auto v) {
    // setData copies the bytes into the message, so the temporary array may go away after this
    // statement.
    v.initVectorData().setData(kj::heapArray<kj::byte>({1, 2, 3}).asPtr());
  });
  OwnedStreamValue owned(readerOf(*message));
  // Frees the memory behind the reader, so the checks below would read freed memory if the owned
  // value still pointed there.
  message.reset();
  EXPECT_EQ(owned.value().getMetadata().getPath(), "/dev1/demods/0/sample");
  EXPECT_EQ(owned.value().getMetadata().getTimestamp(), 77u);
  const auto data = owned.value().getValue().getVectorData().getData();
  EXPECT_EQ(std::vector<kj::byte>(data.begin(), data.end()), (std::vector<kj::byte>{1, 2, 3}));
}

}  // namespace
}  // namespace qvn
