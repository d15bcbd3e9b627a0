/*
 * Drives the message framing of StateEngine with hand-built byte streams and compares the messages
 * that land in the queue. The free functions at the top write little-endian headers, paths and
 * payloads, and Feeder plays the part of the session: it hands one simulated receive after another
 * to the engine and keeps the buffers behind the resulting payload pointers. Many tests decode a
 * stream in one receive, then cut the same stream differently and expect equal results. The
 * remaining tests exercise TemporaryBuffers, which holds payloads assembled from several receives,
 * and the takeMapping and giveMapping pair for receive memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "binmsg/byte_source.hpp"
#include "binmsg/state_engine.hpp"
#include "foundation/exception.hpp"
#include "support/log_capture.hpp"

namespace qvn::binmsg {
namespace {

using session_protocol::StateEngine;
using session_protocol::TemporaryBuffers;
using Bytes = std::vector<std::uint8_t>;

// Writes the low byte first, so 0x3039 becomes 0x39, 0x30. The first cast drops the high byte on
// purpose.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The low half goes first as well, which keeps the whole value little-endian: 5000 (0x1388)
// becomes 0x88, 0x13, 0, 0.
void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v));
  put16(b, static_cast<std::uint16_t>(v >> 16));
}

// A header with the given total length, then the rest as given.
Bytes rawFrame(std::uint16_t type, std::uint32_t totalLength, std::uint16_t reference,
               const Bytes& rest = {}) {
  // The header takes 12 bytes: type at offset 0, total length at 4, reference at 8, with zeros at
  // 2 and 10. The length is written as given and not checked against the rest, so that tests can
  // build headers that contradict their content.
  Bytes b;
  put16(b, type);
  put16(b, 0);
  put32(b, totalLength);
  put16(b, reference);
  put16(b, 0);
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// A well-formed message; a path is framed in front of the payload.
Bytes frame(std::uint16_t type, std::uint16_t reference, const Bytes& payload,
            std::optional<std::string> path = std::nullopt) {
  // The total length counts the header too: a seven-character path and 20 payload bytes give 12 +
  // 2 + 7 + 20 = 41. The path is not tied to the type here. For a type that the engine reads
  // without a path, these bytes simply become the start of the payload.
  Bytes rest;
  if (path) {
    put16(rest, static_cast<std::uint16_t>(path->size()));
    rest.insert(rest.end(), path->begin(), path->end());
  }
  rest.insert(rest.end(), payload.begin(), payload.end());
  return rawFrame(type, static_cast<std::uint32_t>(12 + rest.size()), reference, rest);
}

// Takes the left side by value, so a chain of frames can be built without changing its parts.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A copy of one message by value. Payload pointers differ from one Feeder to the next, so
// comparing results across differently cut streams needs the bytes themselves.
struct Received {
  std::uint16_t type;
  std::uint16_t reference;
  std::string path;
  Bytes payload;
  bool operator==(const Received& o) const {
    return type == o.type && reference == o.reference && path == o.path && payload == o.payload;
  }
};

// Used by the test library when a comparison fails. It prints the size of the payload instead of
// its bytes to keep the output readable.
std::ostream& operator<<(std::ostream& out, const Received& r) {
  return out << "{type " << r.type << ", ref " << r.reference << ", path '" << r.path << "', "
             << r.payload.size() << " bytes}";
}

// Feeds receives to one engine the way the session does; the receive buffers
// stay alive so that payload pointers remain valid.
class Feeder {
 public:
  explicit Feeder(std::uint32_t maxLength = StateEngine::kDefaultMaxMessageLength)
      : engine(0x8000, maxLength) {}

  // With intoRest, the receive first fills the rest of a begun payload, as
  // the receive pool does when the engine has parsed everything before.
  void feed(const Bytes& bytes, bool intoRest = false) {
    // The target must be asked for before this receive reaches the engine, because it describes
    // the payload left unfinished by earlier receives. An empty target makes the copy below zero
    // bytes long and sends everything through the source.
    const ReceiveTarget rest = intoRest ? engine.payloadRest() : ReceiveTarget{};
    const std::size_t direct = std::min(rest.size, bytes.size());
    if (direct > 0) std::memcpy(rest.data, bytes.data(), direct);
    // Growing a deque at its end leaves existing elements where they are, which a vector would not
    // promise. A source is added even when all bytes went into the payload, so the index of a
    // source equals the number of the receive.
    ByteSource& source = sources.emplace_back(bytes.size() - direct);
    if (bytes.size() > direct) {
      std::memcpy(source.data().data(), bytes.data() + direct, bytes.size() - direct);
    }
    source.setValid(bytes.size() - direct);
    // The id has to be set before processing, since messages whose payload lies in this source
    // carry it. Receives count from 0, well below the temporary ids that start at 0x8000.
    engine.setCurrentBufferId(static_cast<std::uint16_t>(sources.size() - 1));
    // The direct bytes come before those in the source in stream order, so they are reported
    // first. Otherwise the engine would take the following bytes for the rest of the payload.
    engine.payloadReceived(direct, queue);
    // One call need not use up the source, so the engine is called until no byte is left.
    while (source.hasData()) {
      engine.process(source, queue);
    }
    // Notes for each receive whether the engine wants its buffer kept, then clears the mark so
    // that the next receive starts fresh.
    held.push_back(engine.held());
    engine.clearHeld();
  }

  std::vector<Received> received() const {
    std::vector<Received> result;
    for (const SessionRawSequence& s : queue) {
      // A null payload becomes an empty vector here, so a comparison of Received values does not
      // tell the two apart. Tests that care look at the pointer in the queue.
      Bytes payload = s.payload() ? Bytes(s.payload(), s.payloadEnd()) : Bytes();
      result.push_back({s.type(), s.reference(), s.path(), payload});
    }
    return result;
  }

  StateEngine engine;
  std::deque<ByteSource> sources;
  SequenceQueue queue;
  std::vector<bool> held;
};

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A recorded stream: hello accepted, a node list, a data message, an empty
// acknowledgement, a path-carrying request without payload, an error reply.
const Bytes kStream = frame(1, 0, {22, 0, 8, 0, 0x39, 0x30}) +
                      frame(3, 7, bytesOf("/dev1/demods/0/rate,/dev1/sigouts/0/on\n")) +
                      frame(15, 0, Bytes(300, 0xA5)) + frame(12, 8, {}) +
                      frame(11, 9, {}, std::string("/dev1/a")) +
                      frame(16, 10, {0x03, 0x40, 2, 0, 0, 0, 'n', 'o'});

TEST(StateEngineTest, EverySplitPointGivesTheSameMessages) {
  Feeder whole;
  whole.feed(kStream);
  const std::vector<Received> expected = whole.received();
  ASSERT_EQ(expected.size(), 6u);
  EXPECT_EQ(expected[4].path, "/dev1/a");
  EXPECT_EQ(expected[5].payload.size(), 8u);

  // Both ends are included, so an empty first or second receive is covered too: 434 bytes give 435
  // splits.
  for (std::size_t split = 0; split <= kStream.size(); ++split) {
    Feeder feeder;
    feeder.feed(Bytes(kStream.begin(), kStream.begin() + split));
    feeder.feed(Bytes(kStream.begin() + split, kStream.end()));
    ASSERT_EQ(feeder.received(), expected) << "split at " << split;
    // Sequence numbers are not part of Received and are checked on their own. They must count from
    // 0 without gaps however the bytes were cut.
    for (std::size_t i = 0; i < feeder.queue.size(); ++i) {
      EXPECT_EQ(feeder.queue[i].sequenceNumber(), i);
    }
  }
}

TEST(StateEngineTest, BytesReceivedIntoABegunPayloadGiveTheSameMessages) {
  Feeder whole;
  whole.feed(kStream);
  // Sizes of 1, 2 and 5 cut through the 12-byte header, while 200 gives three receives of 200, 200
  // and 34 bytes. The last chunk is shortened to what is left.
  for (std::size_t chunk : {1u, 2u, 5u, 13u, 64u, 200u}) {
    Feeder feeder;
    for (std::size_t at = 0; at < kStream.size(); at += chunk) {
      const auto from = kStream.begin() + static_cast<std::ptrdiff_t>(at);
      feeder.feed(Bytes(from, from + static_cast<std::ptrdiff_t>(
                                          std::min(chunk, kStream.size() - at))),
                  true);
    }
    ASSERT_EQ(feeder.received(), whole.received()) << "receives of " << chunk;
    for (std::size_t i = 0; i < feeder.queue.size(); ++i) {
      EXPECT_EQ(feeder.queue[i].sequenceNumber(), i);
    }
  }
}

// The mend: a flood of replies nobody asked for never piles up.
TEST(StateEngineTest, StrayRepliesAreSkippedOnArrivalAtEverySplitPointAndCounted) {
  // The stray messages stand at both ends, with references 99 and 98, so skipping must work before
  // and after messages that are kept.
  const Bytes stream = frame(3, 99, Bytes(500, 1)) + kStream +
                       frame(15, 98, Bytes(70, 2), std::string("/dev1/x"));
  Feeder whole;
  whole.feed(kStream);
  std::vector<Received> expected;
  for (const Received& r : whole.received()) {
    // These are the references within kStream that the predicate below drops. Four of its six
    // messages remain, those with references 0, 7, 0 and 10.
    if (r.reference != 8 && r.reference != 9) {
      expected.push_back(r);
    }
  }
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    Feeder feeder;
    // The predicate must be in place before the first byte is fed, because the decision falls
    // while messages arrive.
    feeder.engine.dropRepliesWhere(
        [](std::uint16_t reference) { return reference == 8 || reference == 9 || reference > 90; });
    feeder.feed(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(split)));
    feeder.feed(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(split), stream.end()), true);
    ASSERT_EQ(feeder.received(), expected) << "split at " << split;
    // Four are dropped: 99, 8, 9 and 98. Taking the count also resets it, hence the zero on the
    // second call.
    EXPECT_EQ(feeder.engine.takeDroppedReplies(), 4u);
    EXPECT_EQ(feeder.engine.takeDroppedReplies(), 0u);
  }
}

TEST(StateEngineTest, APayloadOffersItsRestOnceItsPathIsRead) {
  const Bytes message = frame(11, 3, Bytes(20, 7), std::string("/dev1/a"));
  Feeder feeder;
  EXPECT_EQ(feeder.engine.payloadRest().size, 0u);
  // Of the 41 bytes, 12 are header, 2 path length and 7 path, so the payload starts at offset 21.
  // After 16 bytes just two path characters are in.
  feeder.feed(Bytes(message.begin(), message.begin() + 16));
  EXPECT_EQ(feeder.engine.payloadRest().size, 0u) << "the path is not complete";
  feeder.feed(Bytes(message.begin() + 16, message.begin() + 21));
  EXPECT_EQ(feeder.engine.payloadRest().size, 20u);
  // Three payload bytes arrive through the source, which leaves 20 - 3 = 17 to be offered.
  feeder.feed(Bytes(message.begin() + 21, message.begin() + 24));
  EXPECT_EQ(feeder.engine.payloadRest().size, 17u);
  // Reporting more bytes than the rest can take is refused. The refusal must leave the state
  // untouched, as the same payload is completed right after it.
  EXPECT_THROW(feeder.engine.payloadReceived(18, feeder.queue), QVIOInternalException);
  feeder.feed(Bytes(message.begin() + 24, message.end()), true);
  ASSERT_EQ(feeder.queue.size(), 1u);
  EXPECT_EQ(feeder.received()[0], (Received{11, 3, "/dev1/a", Bytes(20, 7)}));
  EXPECT_EQ(feeder.engine.payloadRest().size, 0u);
}

TEST(StateEngineTest, ByteByByteGivesTheSameMessages) {
  Feeder whole;
  whole.feed(kStream);
  Feeder feeder;
  for (std::uint8_t byte : kStream) {
    feeder.feed({byte});
  }
  EXPECT_EQ(feeder.received(), whole.received());
}

TEST(StateEngineTest, PayloadInOneReceiveIsNotCopied) {
  const Bytes message = frame(15, 3, Bytes(20, 7));
  Feeder feeder;
  feeder.feed(Bytes(message.begin(), message.begin() + 5));
  feeder.feed(Bytes(message.begin() + 5, message.end()));
  ASSERT_EQ(feeder.queue.size(), 1u);
  const SessionRawSequence& s = feeder.queue.front();
  EXPECT_EQ(s.bufferId(), 1);
  // The first receive took 5 of the 12 header bytes, so the second starts with the other 7 and the
  // payload follows them. The pointer into the source itself shows that no copy was made.
  EXPECT_EQ(s.payload(), feeder.sources[1].data().data() + 7);
  // The first buffer holds nothing but header bytes and may be reused. The second has a message
  // pointing into it and must be kept.
  EXPECT_EQ(feeder.held, (std::vector<bool>{false, true}));
}

TEST(StateEngineTest, PayloadAcrossReceivesIsAssembledInATemporarySlot) {
  const Bytes message = frame(15, 3, Bytes(20, 7)) + frame(15, 4, Bytes(30, 9));
  Feeder feeder;
  // The messages take 32 and 42 bytes. The cut at 20 splits the first payload into 8 and 12 bytes,
  // the one at 50 splits the second into 6 and 24, so neither lies whole in one receive.
  feeder.feed(Bytes(message.begin(), message.begin() + 20));
  feeder.feed(Bytes(message.begin() + 20, message.begin() + 50));
  feeder.feed(Bytes(message.begin() + 50, message.end()));
  ASSERT_EQ(feeder.queue.size(), 2u);
  EXPECT_EQ(feeder.queue[0].bufferId(), 0x8000);
  EXPECT_EQ(feeder.queue[1].bufferId(), 0x8001);
  EXPECT_EQ(feeder.received()[1].payload, Bytes(30, 9));
  // Both payloads live in temporary slots, so none of the three receive buffers has to stay.
  EXPECT_EQ(feeder.held, (std::vector<bool>{false, false, false}));
}

TEST(StateEngineTest, TwoMessagesInOneReceiveShareItsBuffer) {
  Feeder feeder;
  feeder.feed(frame(6, 1, {1, 0, 0, 0}) + frame(15, 1, {1, 2, 3}));
  ASSERT_EQ(feeder.queue.size(), 2u);
  EXPECT_EQ(feeder.queue[1].sequenceNumber(), feeder.queue[0].sequenceNumber() + 1);
  EXPECT_EQ(feeder.queue[0].bufferId(), feeder.queue[1].bufferId());
}

// Each stream is one complete message, and its length must add up: "path and payload" is 12 + 2 +
// 5 + 8 = 27. A missing payload has to give a null pointer, and the engine must be back at
// ExpectHeader, or the next message would be misread.
TEST(StateEngineTest, HeaderShapes) {
  struct Case {
    const char* name;
    Bytes stream;
    std::string path;
    std::uint32_t payloadLength;
    bool payload;
  };
  const Case cases[] = {
      {"path type without path", rawFrame(4, 12, 1), "", 0, false},
      {"path only", rawFrame(4, 19, 1, Bytes{5, 0} + bytesOf("/dev1")), "/dev1", 0, false},
      {"path and payload", rawFrame(4, 27, 1, Bytes{5, 0} + bytesOf("/dev1") + Bytes(8, 1)),
       "/dev1", 8, true},
      {"empty path", rawFrame(4, 14, 1, Bytes{0, 0}), "", 0, false},
      {"empty path and payload", rawFrame(4, 16, 1, Bytes{0, 0, 5, 6}), "", 2, true},
      {"pathless type", rawFrame(16, 20, 1, Bytes(8, 2)), "", 8, true},
      {"type above the table", rawFrame(60, 18, 1, Bytes{1, 0, 'x', 1, 2, 3}), "x", 3, true},
  };
  for (const Case& c : cases) {
    Feeder feeder;
    feeder.feed(c.stream);
    ASSERT_EQ(feeder.queue.size(), 1u) << c.name;
    const SessionRawSequence& s = feeder.queue.front();
    EXPECT_EQ(s.path(), c.path) << c.name;
    EXPECT_EQ(s.payloadLength(), c.payloadLength) << c.name;
    EXPECT_EQ(s.payload() != nullptr, c.payload) << c.name;
    EXPECT_EQ(feeder.engine.state(), StateEngine::ExpectHeader) << c.name;
  }
}

// The lengths contradict themselves in different ways. A total of 13 leaves one byte for a
// two-byte path length; a total of 20 leaves 6 bytes for a path announced as 10; a total of 4 is
// less than the header.
TEST(StateEngineTest, FramingErrorsStopTheStream) {
  struct Case {
    const char* name;
    Bytes stream;
    const char* logged;
    const char* thrown;
  };
  const Case cases[] = {
      {"path type shorter than a path length", rawFrame(4, 13, 1, {0}),
       "Illegal path length detected. Serious protocol error.",
       "Illegal path length detected. Serious protocol error. Message type '4', total length "
       "'13'."},
      {"path longer than the message", rawFrame(4, 20, 1, Bytes{10, 0} + bytesOf("/dev1/abcd")),
       "Block length too short. Serious protocol error.",
       "Block length too short. Serious protocol error. Message type '4', total length '20'."},
      {"length beyond the cap", rawFrame(15, 5000, 1, Bytes(100, 0)),
       "Message length exceeds the limit of 4096 bytes.",
       "Message length exceeds the limit of 4096 bytes. Message type '15', total length "
       "'5000'."},
      {"pathless shorter than a header", rawFrame(16, 4, 1, Bytes(20, 0)),
       "Corrupted data detected in the communication between an API session and the data "
       "server.",
       "Corrupted data detected in the communication between an API session and the data "
       "server."},
  };
  for (const Case& c : cases) {
    test::LogCapture log;
    Feeder feeder(4096);
    try {
      // The valid message behind the broken one must not reach the queue: once a length is wrong,
      // the start of the next message is unknown.
      feeder.feed(c.stream + frame(1, 0, {}));
      ADD_FAILURE() << c.name << ": no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.thrown) << c.name;
    }
    EXPECT_TRUE(feeder.queue.empty()) << c.name;
    EXPECT_TRUE(log.contains(std::string("[error] ") + c.logged)) << c.name << "\n" << log.text();
  }
}

TEST(StateEngineTest, AnAnnouncedLengthWaitsForItsBytes) {
  Feeder feeder;
  // The length is large but within the default limit, so it is no error. With 10 payload bytes in,
  // the engine stays in Payload and queues nothing.
  feeder.feed(rawFrame(15, 0x0FFFFFFF, 1, Bytes(10, 0)));
  EXPECT_EQ(feeder.engine.state(), StateEngine::Payload);
  EXPECT_TRUE(feeder.queue.empty());
}

// A large payload is held in one allocation of its size, given up when its
// slot is released.
TEST(StateEngineTest, ALargePayloadAcrossReceivesIsHeldOnce) {
  constexpr std::size_t kPayload = 6u << 20;
  const Bytes message = frame(15, 3, Bytes(kPayload, 5));
  Feeder feeder;
  // The 12 header bytes push the stream just past 6 MiB, so it takes seven receives, the last with
  // 12 bytes.
  for (std::size_t at = 0; at < message.size(); at += 1u << 20) {
    feeder.feed(Bytes(message.begin() + static_cast<std::ptrdiff_t>(at),
                      message.begin() + static_cast<std::ptrdiff_t>(
                                            std::min(message.size(), at + (1u << 20)))));
  }
  ASSERT_EQ(feeder.queue.size(), 1u);
  EXPECT_EQ(feeder.queue[0].payloadLength(), kPayload);
  // An exact match rules out spare capacity or a second copy left over from growing the slot.
  EXPECT_EQ(feeder.engine.temporaryBuffers().heldBytes(), kPayload);
  feeder.engine.temporaryBuffers().release(feeder.queue[0].bufferId());
  EXPECT_EQ(feeder.engine.temporaryBuffers().heldBytes(), 0u);
}

TEST(StateEngineTest, IllegalStateThrows) {
  Feeder feeder;
  feeder.engine.setState(9);
  // One byte is needed, since feed does not call process for an empty source.
  EXPECT_THROW(feeder.feed({1}), QVIOInternalException);
}

TEST(TemporaryBuffersTest, SlotsAreReusedAndTrimmedToFour) {
  TemporaryBuffers buffers(0x8000);
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < 5; ++i) {
    PayloadStorage bytes(3, static_cast<std::uint8_t>(i));
    ids.push_back(buffers.swapIn(bytes));
    // The storage is exchanged and not copied, so the caller gets back the empty content of the
    // fresh slot.
    EXPECT_TRUE(bytes.empty());
  }
  EXPECT_EQ(ids, (std::vector<std::uint16_t>{0x8000, 0x8001, 0x8002, 0x8003, 0x8004}));
  EXPECT_EQ(buffers.data(0x8003)[0], 3);

  // A freed slot in the middle is filled before a new one is added, so ids in use stay low.
  buffers.release(0x8001);
  PayloadStorage again{42};
  EXPECT_EQ(buffers.swapIn(again), 0x8001);
  // Releasing all five leaves four slots for reuse; the fifth is given up.
  for (std::uint16_t id : ids) {
    buffers.release(id);
  }
  EXPECT_EQ(buffers.slotCount(), 4u);
}

// Ids are 16 bits wide, so from 0xFFFE there is room for two. A third would wrap to 0 and collide
// with the ids of receive buffers.
TEST(TemporaryBuffersTest, IdsEndAt0xFFFF) {
  TemporaryBuffers buffers(0xFFFE);
  PayloadStorage a{1}, b{2}, c{3};
  EXPECT_EQ(buffers.swapIn(a), 0xFFFE);
  EXPECT_EQ(buffers.swapIn(b), 0xFFFF);
  try {
    buffers.swapIn(c);
    ADD_FAILURE() << "no exception";
  } catch (const QVIOInternalException& e) {
    EXPECT_STREQ(e.what(), "Temporary buffer id is too large.");
  }
}

}  // namespace
TEST(ReceiveMappingTest, KeptMappingsGoOutOnceEachAndKeepWorking) {
  // More than are kept with their pages and more than are kept at all.
  constexpr std::size_t kBytes = std::size_t{1} << 16;
  std::vector<std::uint8_t*> given;
  for (int i = 0; i < 20; ++i) {
    given.push_back(static_cast<std::uint8_t*>(takeMapping(kBytes)));
    std::memset(given.back(), i + 1, kBytes);
  }
  for (std::uint8_t* memory : given) {
    giveMapping(memory, kBytes);
  }
  // The second round may get kept mappings back. All are filled before any is checked, so a
  // mapping handed out twice would show the later value at the earlier index.
  std::vector<std::uint8_t*> taken;
  for (int i = 0; i < 20; ++i) {
    taken.push_back(static_cast<std::uint8_t*>(takeMapping(kBytes)));
    std::memset(taken.back(), 0xA0 + i, kBytes);
  }
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(taken[i][0], 0xA0 + i) << i;
    EXPECT_EQ(taken[i][kBytes - 1], 0xA0 + i) << i;
  }
  // Sorting brings equal addresses next to each other, so the search finds any mapping handed out
  // twice.
  std::sort(taken.begin(), taken.end());
  EXPECT_EQ(std::adjacent_find(taken.begin(), taken.end()), taken.end());
  for (std::uint8_t* memory : taken) {
    giveMapping(memory, kBytes);
  }
}

}  // namespace qvn::binmsg
