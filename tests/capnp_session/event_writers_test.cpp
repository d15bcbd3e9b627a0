/*
 * Checks how queued stream values become the records of a QVEvent, with expected offsets, type
 * codes and limits written out as numbers. Most cases go through Values, which builds a message,
 * queues it and fills its one event from the front of the queue, erasing what the fill reports as
 * finished. The event is reused, so it has to be inspected before the next fill. Long vectors
 * bypass the queue and drive a single view block by block.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "capnp_session/event_writers.hpp"
#include "capnp_session/protocol_values.hpp"
#include "foundation/exception.hpp"
#include "support/log_capture.hpp"

namespace qvn::capnp_session {
namespace {

using test::Member;
using Queue = std::deque<OwnedStreamValue>;

const std::string kPath = "/dev1234/demods/0/sample";

// Copies the bytes out instead of casting the pointer, so the offset need not be aligned for T.
template <class T>
T at(const QVEvent& event, std::size_t offset) {
  T value;
  std::memcpy(&value, event.data + offset, sizeof(value));
  return value;
}

struct Values {
  template <class Set>
  Values& add(Set&& set, std::uint64_t timestamp = 100) {
    test::AnnotatedMessage message(kPath, timestamp);
    set(message.value());
    // The message is destroyed when add returns, so the queued element must hold the content
    // itself and not refer to the builder.
    queue.emplace_back(message.reader());
    return *this;
  }
  // A Member argument fits both overloads equally well; the non-template one is preferred, so it
  // lands here and the lambda then goes to the template.
  Values& add(Member member, std::uint64_t timestamp = 100) {
    return add([member](qvn_capnp::Value::Builder v) { test::setMember(v, member); }, timestamp);
  }
  std::size_t fill(std::uint32_t apiLevel, const std::string& path = kPath) {
    const std::size_t finished =
        fillEventFromQueue(apiLevel, path, queue.begin(), queue.end(), *event);
    // An exception from the fill skips this erase, so after a failure the queue keeps its size and
    // the next fill starts at the same element.
    queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(finished));
    return finished;
  }

  Queue queue;
  std::unique_ptr<QVEvent> event = std::make_unique<QVEvent>();
};

TEST(EventWritersTest, EachMemberHasItsRecordPerApiLevel) {
  struct Row {
    Member member;
    std::uint32_t apiLevel;
    std::uint32_t valueType;
    std::vector<std::uint64_t> words;  // the record as little-endian 64-bit words
  };
  const auto bits = [](double d) {
    std::uint64_t b;
    std::memcpy(&b, &d, sizeof(b));
    return b;
  };
  // A higher API level puts the timestamp 100 before plain numbers: int64 is type 2 with one word
  // at level 1, but type 33 with two at level 2. The two samples start with their own timestamps,
  // 11 and 21. In the counter row, -4 fills the low 32 bits as fffffffc and trigger 5 the high
  // ones.
  const std::vector<Row> rows = {
      {Member::int64, 1, 2, {static_cast<std::uint64_t>(-3)}},
      {Member::int64, 2, 33, {100, static_cast<std::uint64_t>(-3)}},
      {Member::double_, 0, 1, {bits(2.5)}},
      {Member::double_, 6, 32, {100, bits(2.5)}},
      {Member::complex, 1, 34, {100, bits(1), bits(-2)}},
      {Member::complex, 6, 34, {100, bits(1), bits(-2)}},
      {Member::cntSample, 1, 46, {11, 0x00000005fffffffcull}},
      {Member::triggerSample, 6, 47, {21, 22, 23 | 24ull << 32, 25 | 26ull << 32, 27}},
  };
  for (const Row& row : rows) {
    Values values;
    values.add(row.member);
    EXPECT_EQ(values.fill(row.apiLevel), 1u) << static_cast<int>(row.member);
    EXPECT_EQ(values.event->valueType, row.valueType);
    EXPECT_EQ(values.event->count, 1u);
    EXPECT_STREQ(values.event->path, "/DEV1234/DEMODS/0/SAMPLE");
    EXPECT_EQ(values.event->value, values.event->data);
    for (std::size_t i = 0; i < row.words.size(); ++i) {
      const std::uint64_t word = at<std::uint64_t>(*values.event, 8 * i);
      // The fifth word of a trigger sample holds the 32-bit sequence index 27 in its low half; the
      // mask leaves the other half out of the comparison.
      const std::uint64_t mask = row.member == Member::triggerSample && i == 4 ? 0xffffffffu
                                                                                : ~0ull;
      EXPECT_EQ(word & mask, row.words[i]) << static_cast<int>(row.member) << " word " << i;
    }
  }

  // At level 5 the string record is a 32-bit length with the text at byte 4; at level 6 an 8-byte
  // timestamp comes first, which moves the text to byte 12.
  Values plain;
  plain.add(Member::string, 42);
  plain.fill(5);
  EXPECT_EQ(plain.event->valueType, 7u);
  EXPECT_EQ(at<std::uint32_t>(*plain.event, 0), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(plain.event->data + 4), "ab");

  Values stamped;
  stamped.add(Member::string, 42);
  stamped.fill(6);
  EXPECT_EQ(stamped.event->valueType, 38u);
  EXPECT_EQ(at<std::uint64_t>(*stamped.event, 0), 42u);
  EXPECT_EQ(at<std::uint32_t>(*stamped.event, 8), 2u);
  EXPECT_STREQ(reinterpret_cast<const char*>(stamped.event->data + 12), "ab");

  Values vector;
  vector.add(Member::vectorData, 9);
  vector.fill(1);
  EXPECT_EQ(vector.event->valueType, 67u);
  EXPECT_EQ(at<std::uint64_t>(*vector.event, 16), 2u);
  // Elements begin at byte 296, so 298 is the second uint16 of the sample vector, whose bytes are
  // 1, 0, 2, 0.
  EXPECT_EQ(at<std::uint16_t>(*vector.event, 298), 2u);
}

TEST(EventWritersTest, QueuedNumbersShareEventsUpToCapacityAndType) {
  Values plain;
  plain.add(Member::double_).add(Member::double_).add(Member::double_);
  EXPECT_EQ(plain.fill(1), 3u);
  EXPECT_EQ(plain.event->valueType, 1u);
  EXPECT_EQ(plain.event->count, 3u);
  EXPECT_EQ(at<double>(*plain.event, 16), 2.5);

  Values stamped;
  stamped.add(Member::double_, 1).add(Member::double_, 2).add(Member::double_, 3);
  EXPECT_EQ(stamped.fill(6), 3u);
  EXPECT_EQ(stamped.event->valueType, 32u);
  EXPECT_EQ(stamped.event->count, 3u);
  // A stamped double takes 16 bytes, so the third record starts at 2 * 16 = 32 and its value
  // follows at 40.
  EXPECT_EQ(at<std::uint64_t>(*stamped.event, 32), 3u);
  EXPECT_EQ(at<double>(*stamped.event, 40), 2.5);

  // One record type per event: the integers start the next one.
  Values mixed;
  mixed.add(Member::double_).add(Member::double_).add(Member::int64).add(Member::int64);
  EXPECT_EQ(mixed.fill(6), 2u);
  EXPECT_EQ(mixed.event->count, 2u);
  EXPECT_EQ(mixed.fill(6), 2u);
  EXPECT_EQ(mixed.event->valueType, 33u);
  EXPECT_EQ(mixed.event->count, 2u);

  // A full event leaves the rest queued.
  Values many;
  // A complex record is 24 bytes, and 174762 * 24 = 4194288; one more would need 4194312, past the
  // 4194304 bytes named in the size error.
  for (int i = 0; i < 174762 + 1; ++i) {
    many.add(Member::complex);
  }
  EXPECT_EQ(many.fill(6), 174762u);
  EXPECT_EQ(many.event->count, 174762u);
  EXPECT_EQ(many.fill(6), 1u);
}

TEST(EventWritersTest, LongVectorsTravelInBlocks) {
  struct Row {
    std::uint8_t elementType;
    std::size_t bytes;
    std::vector<std::uint64_t> blockElements;
  };
  // The full blocks carry 4194000 bytes of elements: 2097000 elements of 2 bytes, or 262125 of 16.
  // What remains is 3000000 - 2097000 = 903000 elements and 32 / 16 = 2.
  const std::vector<Row> rows = {
      {1, 6000000, {2097000, 903000}},
      {8, 4194000 + 32, {262125, 2}},
  };
  for (const Row& row : rows) {
    std::vector<kj::byte> data(row.bytes);
    for (std::size_t i = 0; i < data.size(); ++i) {
      // The pattern repeats after 256 bytes. The second block starts at byte 4194000, which is 208
      // bytes into a period, so a block copied again from the start of the vector would not match.
      data[i] = static_cast<kj::byte>(i * 7);
    }
    test::AnnotatedMessage message(kPath, 5);
    auto vector = message.value().initVectorData();
    vector.setValueType(67);
    vector.setVectorElementType(row.elementType);
    vector.setExtraHeaderInfo(0xabcd);
    vector.setData(kj::arrayPtr(data.data(), data.size()));
    StreamValueView value(message.reader());
    auto event = std::make_unique<QVEvent>();
    const std::uint64_t elementSize = row.elementType == 1 ? 2 : 16;
    std::uint64_t first = 0;
    for (std::size_t block = 0; block < row.blockElements.size(); ++block) {
      EXPECT_FALSE(value.isExhausted());
      // Each call continues where the previous one stopped, with the position kept in the view,
      // which reports exhaustion only after the last block.
      fillEventFromValue(value, *event);
      EXPECT_EQ(event->valueType, 67u);
      EXPECT_EQ(event->count, 1u);
      EXPECT_EQ(at<std::uint32_t>(*event, 12), block);
      EXPECT_EQ(at<std::uint64_t>(*event, 16), row.bytes / elementSize);
      EXPECT_EQ(at<std::uint64_t>(*event, 24), first);
      EXPECT_EQ(at<std::uint32_t>(*event, 32), row.blockElements[block]);
      EXPECT_EQ(at<std::uint8_t>(*event, 37), row.elementType);
      EXPECT_EQ(at<std::uint32_t>(*event, 40), 0xabcdu);
      EXPECT_EQ(std::memcmp(event->data + 296, data.data() + first * elementSize,
                            row.blockElements[block] * elementSize),
                0);
      first += row.blockElements[block];
    }
    EXPECT_TRUE(value.isExhausted());
  }
}

std::string failureOf(Values& values, std::uint32_t apiLevel, const std::string& path = kPath) {
  try {
    values.fill(apiLevel, path);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(EventWritersTest, StringAndPathLimits) {
  struct Row {
    std::uint32_t apiLevel;
    std::size_t length;
    bool fits;
  };
  // At level 5 the longest string reaches the limit exactly: 4 + 4194299 + 1 for the terminator =
  // 4194304. At level 6 the last accepted length ends at 12 + 4194287 + 1 = 4194300, four bytes
  // earlier.
  for (const Row& row : std::vector<Row>{{6, 4194287, true}, {6, 4194288, false},
                                         {5, 4194299, true}, {5, 4194300, false}}) {
    Values values;
    const std::string text(row.length, 'x');
    values.add([&text](qvn_capnp::Value::Builder v) { v.setString(text); });
    if (row.fits) {
      EXPECT_EQ(values.fill(row.apiLevel), 1u);
      EXPECT_EQ(values.event->data[(row.apiLevel == 6 ? 12 : 4) + row.length], 0);
    } else {
      EXPECT_NE(failureOf(values, row.apiLevel)
                    .find("Received a message containing " + std::to_string(row.length) +
                          " bytes of data. Currently reception of messages longer than 4194304 "
                          "bytes is not supported."),
                std::string::npos);
    }
  }

  const std::string longest = "/" + std::string(254, 'a');
  Values fits;
  fits.add(Member::int64);
  EXPECT_EQ(fits.fill(6, longest), 1u);
  EXPECT_EQ(std::string(fits.event->path), "/" + std::string(254, 'A'));
  Values tooLong;
  tooLong.add(Member::int64);
  EXPECT_NE(failureOf(tooLong, 6, longest + "b")
                .find("The node path '/" + std::string(49, 'A') +
                      "...' is too long (256 bytes, max allowed is 255 bytes)"),
            std::string::npos);
}

// A value that can never be written is dropped once with its error; the
// values behind it are delivered by the next fill.
TEST(EventWritersTest, UndeliverableValuesNeverBlockTheirPath) {
  struct Row {
    std::string name;
    std::function<void(Values&)> addBad;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"none", [](Values& v) { v.add(Member::none); }, "Unable to parse unsupported type Void."},
      {"unknown member", [](Values& v) { v.add(Member::unknown); },
       "Value::Reader contains an unknown union alternative"},
      {"string too long",
       [](Values& v) {
         v.add([](qvn_capnp::Value::Builder b) { b.setString(std::string(4194288, 'x')); });
       },
       "Received a message containing 4194288 bytes"},
      {"element type 9",
       [](Values& v) {
         v.add([](qvn_capnp::Value::Builder b) { b.initVectorData().setVectorElementType(9); });
       },
       "Received vector data with type indentifier '9', which is not a valid identifier "
       "(expected a value in the range 0-8)."},
  };
  for (const Row& row : rows) {
    qvn::test::LogCapture log;
    Values values;
    row.addBad(values);
    values.add(Member::double_).add(Member::double_);
    EXPECT_NE(failureOf(values, 6).find(row.error), std::string::npos) << row.name;
    EXPECT_EQ(values.queue.size(), 3u);
    EXPECT_TRUE(log.contains("Dropped 1 value(s) of path '" + kPath + "'")) << row.name;
    // The dropped value is still at the front but now counts as finished: 1 dropped + 2 doubles =
    // 3 leave the queue, while the event holds only the doubles.
    EXPECT_EQ(values.fill(6), 3u) << row.name;
    EXPECT_EQ(values.event->valueType, 32u);
    EXPECT_EQ(values.event->count, 2u);
    EXPECT_TRUE(values.queue.empty());
  }

  // A path the event cannot hold drops every value queued under it.
  Values values;
  values.add(Member::double_).add(Member::double_);
  const std::string path(300, 'p');
  EXPECT_FALSE(failureOf(values, 6, path).empty());
  // The failed fill has used up both values, so the same path does not throw again; they are
  // counted off and the event ends up without records.
  EXPECT_EQ(values.fill(6, path), 2u);
  EXPECT_EQ(values.event->valueType, 0u);
  EXPECT_EQ(values.event->count, 0u);
}

}  // namespace
}  // namespace qvn::capnp_session
