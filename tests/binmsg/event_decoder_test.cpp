/*
 * Feeds hand-built binary payloads to fillEvent and checks the resulting QVEvent, the exception
 * thrown or the line logged. The byte builders nest: vectorData or errorFrame makes the data of a
 * vector value, valuePayload wraps it with value type, count and path, and the fixture's fill
 * passes the result on as a message sequence. One event is reused by successive fills within a
 * test, so what an earlier message left there can matter to a later check. The log capture also
 * lasts for the whole test, which makes the order of fills and log checks significant.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "binmsg/event_decoder.hpp"
#include "foundation/exception.hpp"
#include "support/log_capture.hpp"

namespace qvn::binmsg {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ::testing::HasSubstr;

// The argument's type decides how many bytes are appended, so callers cast or use typed literals:
// a bare int where a std::uint16_t belongs would shift everything behind it. The bytes go out in
// the host's order, and T must be trivially copyable.
template <class T>
void put(Bytes& b, T value) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&value);
  b.insert(b.end(), bytes, bytes + sizeof(T));
}

// The payload of a data message.
Bytes valuePayload(std::uint16_t valueType, std::uint32_t count, const std::string& path,
                   const Bytes& data) {
  Bytes b;
  // Type, count and path length take 2 + 4 + 2 = 8 bytes, so the path starts at byte 8 and the
  // data right behind it, without padding or a terminator.
  put(b, valueType);
  put(b, count);
  put(b, static_cast<std::uint16_t>(path.size()));
  b.insert(b.end(), path.begin(), path.end());
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

// The tables below fill this by position, so reordering the fields would silently change their
// meaning. The offset is in 32-bit words while the total is in bytes: with 8-byte doubles, 50
// words are 200 bytes, or element 25.
struct Frame {
  std::uint32_t blockCount = 1;
  std::uint32_t blockNumber = 0;
  std::uint32_t elementType = 5;
  std::uint32_t totalBytes = 0;
  std::uint32_t errorWord = 0;
  std::uint32_t offsetWords = 0;
  std::uint32_t extra = 0;
  Bytes bytes;
};

// The data of a vector value: time stamp, frame length, header, bytes.
Bytes vectorData(const Frame& f) {
  Bytes b;
  put(b, std::uint64_t{0x1122334455667788});
  // The frame length counts the eight header words (32 bytes) and the block's bytes, but neither
  // the time stamp nor itself.
  put(b, static_cast<std::uint16_t>(32 + f.bytes.size()));
  // 0xDEAD fills a header word that none of the expectations look at; it keeps the extra word in
  // eighth place.
  for (std::uint32_t word : {f.blockCount, f.blockNumber, f.elementType, f.totalBytes, f.errorWord,
                             f.offsetWords, std::uint32_t{0xDEAD}, f.extra}) {
    put(b, word);
  }
  b.insert(b.end(), f.bytes.begin(), f.bytes.end());
  return b;
}

// The length is passed separately from the bytes, so a test can announce more than it sends. The
// time stamp 5 is what the error test expects back.
Bytes errorFrame(std::uint16_t frameLength, const Bytes& rest) {
  Bytes b;
  put(b, std::uint64_t{5});
  put(b, frameLength);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

class EventDecoderTest : public ::testing::Test {
 protected:
  // Type 15 is the one decoded as a node value; a test passes another type to see it refused.
  // Exceptions from fillEvent reach the caller.
  void fill(const Bytes& payload, std::uint16_t type = 15) {
    const SessionRawSequence sequence(type, static_cast<std::uint32_t>(payload.size()), 3,
                                      payload.data(), "", 0, 0);
    fillEvent(sequence, *event);
  }
  // Views the event's data in place, so the result is meaningful only after a vector message and
  // changes with the next fill.
  const QVVectorData& vector() const { return *reinterpret_cast<const QVVectorData*>(event->data); }
  void expectCorrupted(const Bytes& payload, const char* name) {
    try {
      fill(payload);
      ADD_FAILURE() << name << ": accepted";
    } catch (const Exception& e) {
      // Matching the text keeps a refusal for some other reason from passing as detected
      // corruption.
      EXPECT_THAT(e.what(), HasSubstr("Corrupted data detected")) << name;
    }
  }

  std::unique_ptr<QVEvent> event = std::make_unique<QVEvent>();
  test::LogCapture log;
};

TEST_F(EventDecoderTest, ValuesAreCopiedUnchanged) {
  Bytes data;
  put(data, 2.5);
  fill(valuePayload(1, 1, "/DEV1/Demods/0/Rate", data));
  EXPECT_EQ(event->valueType, 1u);
  EXPECT_EQ(event->count, 1u);
  EXPECT_STREQ(event->path, "/DEV1/Demods/0/Rate");
  EXPECT_EQ(event->value, event->data);
  EXPECT_EQ(std::memcmp(event->data, data.data(), data.size()), 0);

  QVDemodSample sample{7, 1.0, 2.0, 3.0, 4.0, 5, 6, 7.0, 8.0};
  Bytes samples(2 * sizeof(sample));
  std::memcpy(samples.data(), &sample, sizeof(sample));
  std::memcpy(samples.data() + sizeof(sample), &sample, sizeof(sample));
  // 255 characters is the longest path accepted; RefusedMessages shows 256 failing. The odd length
  // also puts the samples at byte 263 of the payload, an unaligned position.
  fill(valuePayload(3, 2, std::string(255, 'p'), samples));
  EXPECT_EQ(std::strlen(event->path), 255u);
  EXPECT_EQ(reinterpret_cast<const QVDemodSample*>(event->data)[1].auxin1, 8.0);
}

TEST_F(EventDecoderTest, RefusedMessages) {
  EXPECT_THAT([&] { fill(valuePayload(1, 0, "/a", {}), 16); },
              ::testing::ThrowsMessage<Exception>(
                  "The message sequence contents do not represent a node value."));
  EXPECT_THAT([&] { fill(valuePayload(1, 0, std::string(256, 'p'), {})); },
              ::testing::ThrowsMessage<Exception>(
                  "The node path contained in the message sequence is too large."));
  // The full payload has an 8-byte head and a 7-byte path. Cutting at 7 splits the path length
  // field, and cutting at 12 leaves 4 of the 7 path characters.
  const Bytes full = valuePayload(1, 1, "/dev1/a", Bytes(8, 0));
  expectCorrupted(Bytes(full.begin(), full.begin() + 7), "value type and count only");
  expectCorrupted(Bytes(full.begin(), full.begin() + 12), "path longer than the payload");
}

TEST_F(EventDecoderTest, TheCountMustFitTheBytesSent) {
  struct Case {
    const char* name;
    std::uint16_t valueType;
    std::uint32_t count;
    Bytes data;
    bool accepted;
  };
  // A byte array starts with its own 32-bit length, here 5, followed by that many bytes. Dropping
  // the last byte leaves 4 where 5 are announced.
  const Bytes fiveBytes{5, 0, 0, 0, 1, 2, 3, 4, 5};
  // The required size is count times element size: 3 doubles need 24 bytes, but 16 are sent. The
  // huge count times 64 bytes is 2^34, which would wrap to 0 in 32 bits and seem to fit. An
  // unknown value type has no element size to check against, so 1000 values in 3 bytes pass.
  const Case cases[] = {
      {"doubles", 1, 2, Bytes(16, 0), true},
      {"doubles, one missing", 1, 3, Bytes(16, 0), false},
      {"a huge count", 3, 0x10000000, Bytes(64, 0), false},
      {"demodulator samples", 3, 1, Bytes(64, 0), true},
      {"demodulator samples, short", 3, 1, Bytes(63, 0), false},
      {"no values", 32, 0, {}, true},
      {"byte array", 7, 1, fiveBytes, true},
      {"byte array, length beyond the bytes", 7, 1, Bytes(fiveBytes.begin(), fiveBytes.end() - 1),
       false},
      {"byte array without its length", 7, 1, {1, 2}, false},
      {"unknown value type", 99, 1000, Bytes(3, 0), true},
  };
  for (const Case& c : cases) {
    const Bytes payload = valuePayload(c.valueType, c.count, "/dev1/x", c.data);
    if (c.accepted) {
      EXPECT_NO_THROW(fill(payload)) << c.name;
    } else {
      expectCorrupted(payload, c.name);
    }
  }
}

TEST_F(EventDecoderTest, DataLargerThanTheEventIsRefused) {
  // Value type 99 is unknown to the decoder, so the count check does not interfere and the size
  // limit alone decides. Exactly QV_EVENT_DATA_SIZE bytes still fit.
  const Bytes payload = valuePayload(99, 1, "/dev1/big", Bytes(QV_EVENT_DATA_SIZE + 1, 0));
  EXPECT_THROW(fill(payload), ApiLengthException);
  EXPECT_TRUE(log.contains("[error] Node data larger than max event size"));
  EXPECT_NO_THROW(fill(valuePayload(99, 1, "/dev1/big", Bytes(QV_EVENT_DATA_SIZE, 0))));
}

TEST_F(EventDecoderTest, VectorFrames) {
  struct Case {
    const char* name;
    Frame frame;
    std::uint64_t totalElements;
    std::uint64_t blockOffset;
    std::uint32_t blockElements;
    std::uint8_t flags;
  };
  // Flag 1 marks the last block (number 3 of 4, counted from 0) and flag 2 an error, so a failed
  // last block gives 3. Elements are clipped to the total: offset 150 words is element 75, leaving
  // 25 of 100 although 50 were sent. An offset of 300 words is element 150, past the end, so 0
  // remain. Complex doubles take 16 bytes, making 32 bytes 2 elements.
  const Case cases[] = {
      {"middle block", {4, 1, 5, 800, 0, 50, 7, Bytes(400, 1)}, 100, 25, 50, 0},
      {"block reaching past the end", {4, 2, 5, 800, 0, 150, 7, Bytes(400, 1)}, 100, 75, 25, 0},
      {"last block", {4, 3, 5, 800, 0, 150, 7, Bytes(200, 1)}, 100, 75, 25, 1},
      {"failed last block", {4, 3, 5, 800, 1, 150, 7, Bytes(200, 1)}, 100, 75, 25, 3},
      {"block behind the end", {4, 3, 5, 800, 0, 300, 7, Bytes(8, 1)}, 100, 150, 0, 1},
      {"complex doubles", {1, 0, 8, 32, 0, 0, 7, Bytes(32, 1)}, 2, 0, 2, 1},
  };
  for (const Case& c : cases) {
    fill(valuePayload(67, 1, "/dev1/v", vectorData(c.frame)));
    const QVVectorData& v = vector();
    EXPECT_EQ(v.timestamp, 0x1122334455667788u) << c.name;
    EXPECT_EQ(v.totalElements, c.totalElements) << c.name;
    EXPECT_EQ(v.blockOffset, c.blockOffset) << c.name;
    EXPECT_EQ(v.blockElements, c.blockElements) << c.name;
    EXPECT_EQ(v.flags, c.flags) << c.name;
    EXPECT_EQ(v.blockNumber, c.frame.blockNumber) << c.name;
    EXPECT_EQ(v.vectorElementType, c.frame.elementType) << c.name;
    EXPECT_EQ(v.extraHeaderInfo, 7u) << c.name;
    EXPECT_EQ(v.sequenceNumber, 0u) << c.name;
    // The comparison covers all bytes sent, even where blockElements was clipped to fewer.
    EXPECT_EQ(std::memcmp(v.data, c.frame.bytes.data(), c.frame.bytes.size()), 0) << c.name;
  }
}

TEST_F(EventDecoderTest, VectorErrorFrames) {
  struct Case {
    Bytes data;
    std::string logged;
  };
  // A frame length of 4 announces a 32-bit error value, whose text is logged; a length of 0 is an
  // error without a value.
  const Case cases[] = {
      {errorFrame(4, {5, 0, 0, 0}), "[error] Error on vector read: " + getErrorText(0x9005)},
      {errorFrame(4, {0xFF, 0xFF, 0, 0}), "[error] Error on vector read: " + getErrorText(0x9101)},
      {errorFrame(0, {}),
       "[error] Found a vector transfer error by payload length 0, which will trigger a flag "
       "0x02."},
  };
  for (const Case& c : cases) {
    // A good last block first leaves non-zero counts, offset and flag 1 in the event, so the
    // checks below show that the error frame resets them and sets flag 2 alone.
    fill(valuePayload(72, 1, "/dev1/v", vectorData({4, 3, 5, 800, 0, 50, 7, Bytes(8, 1)})));
    fill(valuePayload(72, 1, "/dev1/v", c.data));
    const QVVectorData& v = vector();
    EXPECT_EQ(v.timestamp, 5u);
    EXPECT_EQ(v.flags, 2);
    EXPECT_EQ(v.blockElements + v.totalElements + v.blockOffset + v.blockNumber, 0u);
    EXPECT_EQ(v.vectorElementType + v.extraHeaderInfo, 0u);
    EXPECT_TRUE(log.contains(c.logged)) << c.logged;
  }
}

TEST_F(EventDecoderTest, BrokenVectorFrames) {
  Bytes shortFrame = vectorData({1, 0, 5, 8, 0, 0, 0, Bytes(8, 1)});
  // The frame length still says 40, but only 39 bytes follow it.
  shortFrame.pop_back();
  Bytes tooShortLength = vectorData({});
  // Index 8 is the low byte of the frame length, right behind the 8-byte time stamp, on a
  // little-endian host. It turns 32 into 31, one less than the header needs.
  tooShortLength[8] = 31;
  expectCorrupted(valuePayload(67, 1, "/v", Bytes(9, 0)), "no frame length");
  expectCorrupted(valuePayload(67, 1, "/v", errorFrame(4, {5, 0})), "error value missing");
  expectCorrupted(valuePayload(67, 1, "/v", shortFrame), "bytes missing");
  expectCorrupted(valuePayload(67, 1, "/v", tooShortLength), "frame length below the header");
  // This frame is complete, but element type 9 is refused with a length exception instead of the
  // corruption error.
  EXPECT_THROW(fill(valuePayload(67, 1, "/v", vectorData({1, 0, 9, 8, 0, 0, 0, Bytes(8, 1)}))),
               ApiLengthException);
}

TEST_F(EventDecoderTest, AsciizBlocksEndWithNul) {
  fill(valuePayload(67, 1, "/dev1/text",
                    vectorData({1, 0, 6, 5, 0, 0, 0, {'h', 'e', 'l', 'l', 'o'}})));
  EXPECT_STREQ(reinterpret_cast<const char*>(vector().data), "hello");
  // This must come before the next fill, whose warning contains the same word.
  EXPECT_FALSE(log.contains("ASCIIZ"));

  fill(valuePayload(
      67, 1, "/dev1/text",
      vectorData({1, 0, 6, 10, 0, 0, 0, {'a', 'b', 'c', 0, 'd', 'e', 'f', 'g', 'h', 'i'}})));
  // The string comparison would stop at the embedded null at index 3, so the terminator behind the
  // ten sent bytes is checked directly.
  EXPECT_EQ(event->data[offsetof(QVVectorData, data) + 10], 0);
  EXPECT_TRUE(log.contains(
      "[warning] Vector frame of type ASCIIZ contains null-characters (/dev1/text). The number of "
      "vector elements (10) does not match the string length (3)."));
}

}  // namespace
}  // namespace qvn::binmsg
