/*
 * Drives scope frames through the client and checks the events that come out. A case describes
 * frames, packs them into messages and states the expected shots; the scripted server sends the
 * messages followed by a marker, and the polled events are decoded from their raw record bytes.
 * The last test bypasses the connection and hands one payload to the assembler itself. Expected
 * samples are derived from the same frame descriptions that were packed, so a change to the
 * packing or to the scaling affects both sides.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "binmsg/binmsg_connection.hpp"
#include "binmsg/sequence_assembler.hpp"
#include "connection_doubles.hpp"
#include "scripted_server.hpp"
#include "support/log_capture.hpp"

// Scope shots are generated frame by frame on the server side, packed by the
// test's own encoder, and checked as the connection's polls hand them out.

namespace qvn::binmsg {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::Payload;

// Sent in lower case; the events are expected to carry the path in upper case.
const std::string kPath = "/dev1/scopes/0/wave";

// One frame as a device sends it; samples are the device's signed values.
struct ShotFrame {
  std::uint32_t sequence = 1;
  // Power of two that divides the clock base: a rate of 3 makes a sample last 8 ticks.
  std::uint32_t rate = 0;
  std::uint32_t totalFrames = 4;
  std::uint32_t frameNumber = 0;
  // The low byte is packed above totalFrames and the next byte above frameNumber. shotShape sets 1
  // for one channel and 3 for two.
  std::uint32_t control = 1;
  std::uint16_t segment = 0;
  std::uint64_t triggerTS = 100;
  // Samples per channel in the whole shot, not in this frame.
  std::uint32_t length = 32;
  float gain0 = 0.5F;
  float gain1 = 0.25F;
  std::int32_t preTrigger = 0;
  // Timestamp of the last sample of the shot. The default follows from the others: 100 + 32 - 1 =
  // 131.
  std::uint64_t lastTS = 131;
  std::vector<std::int32_t> samples;
};

// Packs signed samples: 12-bit pairs into 3 bytes, 16-bit as they are,
// 24-bit into 3 bytes each; padded to whole 32-bit words.
Bytes packSamples(const std::vector<std::int32_t>& samples, std::uint32_t encoding) {
  Bytes bytes;
  if (encoding == 1 || encoding == 5) {
    for (std::size_t i = 0; i < samples.size(); i += 2) {
      // The mask keeps the low 12 bits of the two's complement value. The pair 1, -2 becomes 0x001
      // and 0xFFE, packed as 01 E0 FF. An odd last sample is paired with zero and still takes
      // three bytes.
      const std::uint32_t a = static_cast<std::uint32_t>(samples[i]) & 0xFFF;
      const std::uint32_t b =
          i + 1 < samples.size() ? static_cast<std::uint32_t>(samples[i + 1]) & 0xFFF : 0;
      bytes.push_back(static_cast<std::uint8_t>(a & 0xFF));
      bytes.push_back(static_cast<std::uint8_t>((a >> 8) | ((b & 0xF) << 4)));
      bytes.push_back(static_cast<std::uint8_t>(b >> 4));
    }
  } else if (encoding == 3 || encoding == 7) {
    for (std::int32_t s : samples) {
      const auto u = static_cast<std::uint32_t>(s);
      bytes.insert(bytes.end(), {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                 static_cast<std::uint8_t>(u >> 16)});
    }
  } else {
    for (std::int32_t s : samples) {
      Payload p;
      p.u16(static_cast<std::uint16_t>(s));
      bytes.insert(bytes.end(), p.get().begin(), p.get().end());
    }
  }
  // The frame header gives the sample area in 32-bit words, so a partial word could not be
  // expressed.
  while (bytes.size() % 4 != 0) {
    bytes.push_back(0);
  }
  return bytes;
}

// What the client must make of a device sample: a full-scale 16-bit or
// 32-bit value.
std::int32_t scaled(std::int32_t sample, std::uint32_t encoding) {
  // Moves the sample to the top of its type: the 12-bit minimum -2048 becomes -32768, and the
  // 24-bit minimum -8388608 becomes -2147483648. Both still fit the result.
  if (encoding == 1 || encoding == 5) {
    return sample * 16;
  }
  return encoding == 3 || encoding == 7 ? sample * 256 : sample;
}

// Writes a 52-byte header, 24 more bytes for encodings from 5 up, then the samples, and brings the
// result to frameSize. The trigger timestamp is split: its low half precedes the length, its high
// half follows the sample word count, which lies at offset 36.
Bytes frameBytes(const ShotFrame& f, std::uint32_t encoding, std::size_t frameSize) {
  const Bytes samples = packSamples(f.samples, encoding);
  Payload p;
  // The first three words each hold a 24-bit number with 8 bits of other data on top, so sequence,
  // totalFrames and frameNumber must stay below 0x1000000 or they spill into the upper byte.
  p.u32(f.sequence | (f.rate << 24))
      .u32(f.totalFrames | ((f.control & 0xFF) << 24))
      .u32(f.frameNumber | ((f.control >> 8) << 24))
      .u32(f.segment)
      .u32(static_cast<std::uint32_t>(f.triggerTS))
      .u32(f.length)
      .f32(f.gain0)
      .f32(f.gain1)
      .u32(static_cast<std::uint32_t>(f.preTrigger))
      .u32(static_cast<std::uint32_t>(samples.size() / 4))
      .u32(static_cast<std::uint32_t>(f.triggerTS >> 32))
      .u64(f.lastTS);
  if (encoding >= 5) {
    p.f64(0.125).f64(-0.5).u16(3).u16(0).u32(0);
  }
  Bytes bytes = p.get();
  bytes.insert(bytes.end(), samples.begin(), samples.end());
  // Pads with zeros, but also cuts when frameSize is smaller than the content. The 12-bit decoding
  // test relies on the cut.
  bytes.resize(frameSize, 0);
  return bytes;
}

std::size_t naturalFrameSize(const ShotFrame& f, std::uint32_t encoding) {
  return (encoding >= 5 ? 76 : 52) + packSamples(f.samples, encoding).size();
}

// A streamed scope message of the new form.
Bytes scopeMessage(const std::vector<ShotFrame>& frames, std::uint32_t encoding = 2,
                   double clockBase = 6e7) {
  // One size is announced for the whole message and taken from the first frame, so the list must
  // not be empty and its frames should hold equally many samples. The size travels in 16 bits;
  // 16384 samples of 16 bits give 52 + 32768 = 32820.
  const std::size_t size = naturalFrameSize(frames.front(), encoding);
  Payload p;
  p.u16(QV_VALUE_TYPE_SCOPE_WAVE)
      .u32(static_cast<std::uint32_t>(frames.size()))
      .text(kPath)
      .u16(static_cast<std::uint16_t>(encoding))
      .f64(clockBase)
      .u16(static_cast<std::uint16_t>(size));
  for (const ShotFrame& f : frames) {
    p.bytes(frameBytes(f, encoding, size));
  }
  return test::frame(15, 0, p);
}

// The old form names only the frame size.
Bytes oldFormMessage(const ShotFrame& f, std::uint32_t encoding, std::uint16_t frameSize) {
  return test::frame(15, 0,
                     Payload()
                         .u16(QV_VALUE_TYPE_SCOPE_WAVE)
                         .u32(1)
                         .text(kPath)
                         .u16(frameSize)
                         .bytes(frameBytes(f, encoding, frameSize)));
}

// Streamed after the messages under test: once a poll hands it out, every
// message before it has been taken.
Bytes marker() {
  return test::frame(15, 0,
                     test::dataMessage(QV_VALUE_TYPE_INTEGER_DATA, 1, "/marker", Payload().i64(1)));
}

// Leaves the marker in event, so the caller's next poll overwrites it.
void expectMarker(ClientConnection& connection, QVEvent& event) {
  connection.poll(event, std::chrono::milliseconds(5000));
  EXPECT_EQ(event.valueType, QV_VALUE_TYPE_INTEGER_DATA) << "a shot came instead of the marker";
  EXPECT_STREQ(event.path, "/MARKER");
}

std::vector<std::int32_t> ramp(std::size_t count, std::int32_t first) {
  std::vector<std::int32_t> values(count);
  std::iota(values.begin(), values.end(), first);
  return values;
}

// Frames first..last of a shot, each with its own ramp of samples.
std::vector<ShotFrame> shotFrames(ShotFrame shape, std::size_t perFrame,
                              std::vector<std::uint32_t> numbers) {
  std::vector<ShotFrame> frames;
  // The numbers need not be consecutive: leaving one out makes a lost frame, and 0xFFFFFF followed
  // by 0 makes a counter wrap.
  for (std::uint32_t n : numbers) {
    shape.frameNumber = n;
    // A different start per frame makes swapped or repeated frames visible. The remainder keeps
    // values within 16 bits: frame 0xFFFFFF starts at 25500, and frame 129 with 16384 samples ends
    // at 12900 + 16383 = 29283.
    shape.samples = ramp(perFrame, static_cast<std::int32_t>(n % 256 * 100));
    frames.push_back(shape);
  }
  return frames;
}

// One emitted event, read at the record offsets of its form.
struct Shot {
  std::uint32_t valueType = 0;
  std::uint64_t timestamp = 0;
  double dt = 0;
  std::uint8_t enable[2] = {};
  float scaling[2] = {};
  std::uint32_t blocknumber = 0;
  std::uint64_t totalsamples = 0;
  std::uint8_t datatransfermode = 0;
  std::uint8_t blockmarker = 0;
  std::uint8_t flags = 0;
  std::uint8_t sampleformat = 0;
  // Counts per channel, so with the second channel enabled the record holds twice as many values.
  std::uint32_t samplecount = 0;
  std::uint32_t bwlimit = 0;
  std::vector<std::int32_t> samples;
};

template <class T>
T at(const QVEvent& e, std::size_t offset) {
  T value;
  // Copying avoids a misaligned or wrongly typed access into the byte buffer. The offset is not
  // checked against the size of the record.
  std::memcpy(&value, e.data + offset, sizeof(T));
  return value;
}

// Picks the offsets by value type, then reads the samples in stored order. The old record puts
// them at 24, the plain one at 88 and the extended one at 376; the last two share the fields read
// here before the samples.
Shot readShot(const QVEvent& e) {
  Shot s;
  s.valueType = e.valueType;
  std::size_t samplesAt = 24;
  bool wide = false;
  // This record yields no timestamp, channel or block fields; they keep their zero defaults, so
  // the samples below are read as one channel of 16-bit values.
  if (e.valueType == QV_VALUE_TYPE_SCOPE_WAVE_OLD) {
    s.dt = at<double>(e, 0);
    s.bwlimit = at<std::uint32_t>(e, 16);
    s.samplecount = at<std::uint32_t>(e, 20);
  } else {
    s.timestamp = at<std::uint64_t>(e, 0);
    s.dt = at<double>(e, 16);
    s.enable[0] = at<std::uint8_t>(e, 24);
    s.enable[1] = at<std::uint8_t>(e, 25);
    s.scaling[0] = at<float>(e, 44);
    s.scaling[1] = at<float>(e, 48);
    s.blocknumber = at<std::uint32_t>(e, 68);
    s.totalsamples = at<std::uint64_t>(e, 72);
    s.datatransfermode = at<std::uint8_t>(e, 80);
    s.blockmarker = at<std::uint8_t>(e, 81);
    s.flags = at<std::uint8_t>(e, 82);
    s.sampleformat = at<std::uint8_t>(e, 83);
    s.samplecount = at<std::uint32_t>(e, 84);
    samplesAt = e.valueType == QV_VALUE_TYPE_SCOPE_WAVE ? 88 : 376;
    wide = s.sampleformat == 5;
  }
  // Widened before multiplying, so doubling for the second channel cannot overflow 32 bits.
  const std::size_t values = std::size_t{s.samplecount} * (s.enable[1] != 0 ? 2 : 1);
  for (std::size_t i = 0; i < values; ++i) {
    s.samples.push_back(wide ? at<std::int32_t>(e, samplesAt + 4 * i)
                             : at<std::int16_t>(e, samplesAt + 2 * i));
  }
  return s;
}

// Joins the samples in the order of the list. Gaps in the frame numbers are not filled here; a
// case that expects zeros inserts them itself.
std::vector<std::int32_t> expectedSamples(const std::vector<ShotFrame>& frames,
                                          std::uint32_t encoding) {
  std::vector<std::int32_t> values;
  for (const ShotFrame& f : frames) {
    for (std::int32_t s : f.samples) {
      values.push_back(scaled(s, encoding));
    }
  }
  return values;
}

// Connects a client that runs on a manual clock, so a test can pass a time limit without waiting
// for it. Members are built in declaration order: the clock must stay above the client that takes
// it, and the log capture above both so that it also covers their construction and destruction.
class ScopeShotTest : public ::testing::Test {
 protected:
  void connect(QVAPIVersion_enum level) { server.connect(client, level); }

  test::LogCapture log;
  test::ManualOffsetClock clock;
  test::ScriptedServer server;
  BinmsgConnection client{BinmsgTimeLimits(), clock.clock()};
  std::unique_ptr<QVEvent> event{new QVEvent()};
};

struct ExpectedShot {
  std::uint32_t valueType;
  std::vector<std::int32_t> samples;
  // The cases use 0 for a shot held by one event, 1 for a part of a shot, and 3 for joined shots
  // of one frame each.
  std::uint8_t datatransfermode;
  // 1 on the event that completes the shot, 0 while more is due.
  std::uint8_t blockmarker;
  // 1 when zeros stand in for samples that were not received.
  std::uint8_t flags;
  // Position of the event within its shot, counted from 0.
  std::uint32_t blocknumber = 0;
};

// One table row: the messages are sent in order over a new connection at the given level, and the
// shots must come out in the listed order. No shots means that the marker is the sole event
// expected.
struct ShotCase {
  std::string name;
  QVAPIVersion_enum level;
  std::vector<Bytes> messages;
  std::vector<ExpectedShot> shots;
  std::string logged;
};

std::vector<std::int32_t> operator+(std::vector<std::int32_t> a,
                                    const std::vector<std::int32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<std::int32_t> zeros(std::size_t count) { return std::vector<std::int32_t>(count, 0); }

// The first index at which the two differ, or -1.
long firstMismatch(const std::vector<std::int32_t>& a, const std::vector<std::int32_t>& b) {
  // The form with both ends stops at the shorter range, so a difference in length counts too: {1,
  // 2} against {1, 2, 3} gives 2. Reporting an index keeps a failure readable when a shot has
  // nearly two million samples.
  const auto pair = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  return pair.first == a.end() && pair.second == b.end() ? -1 : pair.first - a.begin();
}

// A shot of `frames` frames of `perFrame` samples, trigger at its first sample.
ShotFrame shotShape(std::uint32_t frames, std::uint32_t perFrame, std::uint32_t channels = 1) {
  ShotFrame f;
  f.totalFrames = frames;
  // perFrame counts the values of both channels together: 2 frames of 500 values on 2 channels
  // give 500 samples per channel.
  f.length = frames * perFrame / channels;
  f.control = channels == 2 ? 3 : 1;
  f.triggerTS = 1000;
  // Assumes one tick per sample, so 4 frames of 8 end at 1000 + 32 - 1 = 1031. A test that sets a
  // rate has to compute lastTS again.
  f.lastTS = f.triggerTS + f.length - 1;
  return f;
}

// A stream of shots of one frame each; their samples follow each other.
ShotFrame streamShape(std::uint32_t perFrame) {
  ShotFrame f;
  // Both table cases built on this shape expect transfer mode 3. The timestamps keep their
  // defaults whatever perFrame is.
  f.totalFrames = 1;
  f.length = perFrame;
  f.preTrigger = static_cast<std::int32_t>(perFrame);
  return f;
}

// The plain case: 4 frames of 8 fill the announced 32 samples, so a single complete event is due.
ShotCase oneMessage() {
  const auto frames = shotFrames(shotShape(4, 8), 8, {0, 1, 2, 3});
  return {"one message",
          QV_API_LEVEL_6,
          {scopeMessage(frames)},
          {{QV_VALUE_TYPE_SCOPE_WAVE_EX, expectedSamples(frames, 2), 0, 1, 0}},
          ""};
}

// Frame 2 is left out, so the 24 received samples are split after 16 and 8 zeros take the missing
// place. The shot keeps its 32 samples and is flagged.
ShotCase missingFrame() {
  const auto frames = shotFrames(shotShape(4, 8), 8, {0, 1, 3});
  const auto all = expectedSamples(frames, 2);
  return {"missing frame",
          QV_API_LEVEL_6,
          {scopeMessage(frames)},
          {{QV_VALUE_TYPE_SCOPE_WAVE_EX,
            std::vector<std::int32_t>(all.begin(), all.begin() + 16) + zeros(8) +
                std::vector<std::int32_t>(all.begin() + 16, all.end()),
            0, 1, 1}},
          ""};
}

ShotCase preTriggerPadding() {
  ShotFrame shape = shotShape(4, 8);
  // The header claims 8 samples before the trigger, yet the trigger timestamp is that of the first
  // sample. The client is expected to put 8 zeros in front and drop the last 8 samples, which
  // keeps the length at 32. Level 4 also covers the plain record form.
  shape.preTrigger = 8;
  const auto frames = shotFrames(shape, 8, {0, 1, 2, 3});
  const auto all = expectedSamples(frames, 2);
  return {"pre-trigger padding",
          QV_API_LEVEL_4,
          {scopeMessage(frames)},
          {{QV_VALUE_TYPE_SCOPE_WAVE,
            zeros(8) + std::vector<std::int32_t>(all.begin(), all.end() - 8), 0, 1, 1}},
          "(pre-)trigger position precedes the first returned sample by 8 samples!"};
}

// 130 frames of 16384 samples: more than one event holds.
std::vector<Bytes> largeShot(std::vector<std::int32_t>& firstPart,
                             std::vector<std::int32_t>& lastPart) {
  constexpr std::uint32_t kPerFrame = 16384;
  std::vector<Bytes> messages;
  // Each of the 13 messages carries 10 frames. Twelve of them make 1,966,080 samples, and the
  // thirteenth would raise that to 2,129,920, too many for one event. The split is expected
  // between messages, so the last 10 frames form the second part.
  for (std::uint32_t m = 0; m < 13; ++m) {
    std::vector<std::uint32_t> numbers(10);
    std::iota(numbers.begin(), numbers.end(), m * 10);
    const auto frames = shotFrames(shotShape(130, kPerFrame), kPerFrame, numbers);
    messages.push_back(scopeMessage(frames));
    (m < 12 ? firstPart : lastPart) = (m < 12 ? firstPart : lastPart) + expectedSamples(frames, 2);
  }
  return messages;
}

// The first event is block 0 and leaves the shot open; the second is block 1 and completes it.
ShotCase blockTransfer() {
  std::vector<std::int32_t> first;
  std::vector<std::int32_t> last;
  auto messages = largeShot(first, last);
  return {"block transfer",
          QV_API_LEVEL_6,
          messages,
          {{QV_VALUE_TYPE_SCOPE_WAVE_EX, first, 1, 0, 0, 0},
           {QV_VALUE_TYPE_SCOPE_WAVE_EX, last, 1, 1, 0, 1}},
          ""};
}

// The same messages as in the block transfer, but this level has no way to continue a shot: the
// first 120 frames arrive and the rest is dropped with a log entry.
ShotCase apiLevelOne() {
  std::vector<std::int32_t> first;
  std::vector<std::int32_t> last;
  auto messages = largeShot(first, last);
  return {"API level 1",
          QV_API_LEVEL_1,
          messages,
          {{QV_VALUE_TYPE_SCOPE_WAVE_OLD, first, 0, 0, 0}},
          "API v1 doesn't support block transfer, not fitting scope data discarded."};
}

ShotCase encoding(std::uint32_t code, std::vector<std::int32_t> samples) {
  const auto perFrame = static_cast<std::uint32_t>(samples.size());
  ShotFrame shape = shotShape(2, perFrame);
  std::vector<ShotFrame> frames = shotFrames(shape, perFrame, {0, 1});
  // Replaces the generated ramps by the given values, then by the same values reversed, so
  // extremes occur at both ends of a frame and a mix-up of the two frames shows.
  frames[0].samples = samples;
  std::reverse(samples.begin(), samples.end());
  frames[1].samples = samples;
  return {"encoding " + std::to_string(code),
          QV_API_LEVEL_6,
          {scopeMessage(frames, code)},
          {{QV_VALUE_TYPE_SCOPE_WAVE_EX, expectedSamples(frames, code), 0, 1, 0}},
          ""};
}

// 500 values per frame are 250 per channel, and readShot doubles the sample count of 500 to the
// 1000 values expected here.
ShotCase twoChannels() {
  const auto frames = shotFrames(shotShape(2, 500, 2), 500, {0, 1});
  return {"two channels",
          QV_API_LEVEL_6,
          {scopeMessage(frames)},
          {{QV_VALUE_TYPE_SCOPE_WAVE_EX, expectedSamples(frames, 2), 0, 1, 0}},
          ""};
}

ShotCase counterWrap() {
  // Frame numbers have 24 bits, so 0 directly follows 0xFFFFFF. The two shots must join into one
  // event of 16 samples without filler.
  const auto frames = shotFrames(streamShape(8), 8, {0xFFFFFF, 0});
  return {"counter wrap",
          QV_API_LEVEL_6,
          {scopeMessage(frames)},
          {{QV_VALUE_TYPE_SCOPE_WAVE_EX, expectedSamples(frames, 2), 3, 1, 0}},
          ""};
}

ShotCase oldForm(std::uint16_t frameSize, std::uint32_t encoding, std::uint32_t perFrame) {
  const auto frames = shotFrames(streamShape(perFrame), perFrame, {0});
  ShotCase c{"old form " + std::to_string(frameSize),
             QV_API_LEVEL_6,
             {oldFormMessage(frames[0], encoding, frameSize)},
             {},
             ""};
  // The announced size has to match the samples. 42 samples of 12 bits take 63 bytes, padded to
  // 64, and 52 + 64 = 116; two 16-bit samples give 56. A size of 54 leaves 2 bytes after the
  // header and is expected to be refused.
  if (perFrame > 0) {
    c.shots.push_back({QV_VALUE_TYPE_SCOPE_WAVE_EX, expectedSamples(frames, encoding), 3, 1, 0});
  } else {
    c.logged = "Illegal length of scope frame. 1 frames will be ignored.";
  }
  return c;
}

ShotCase nextShotEndsTheLast() {
  // The first shot stops after 16 of its 32 samples. When sequence 2 arrives, those 16 go out as
  // block 0, 16 flagged zeros complete the shot as block 1, and then the second shot follows
  // whole.
  const auto a = shotFrames(shotShape(4, 8), 8, {0, 1});
  ShotFrame second = shotShape(4, 8);
  second.sequence = 2;
  const auto b = shotFrames(second, 8, {0, 1, 2, 3});
  return {"next shot ends the last",
          QV_API_LEVEL_6,
          {scopeMessage(a), scopeMessage(b)},
          {{QV_VALUE_TYPE_SCOPE_WAVE_EX, expectedSamples(a, 2), 1, 0, 0},
           {QV_VALUE_TYPE_SCOPE_WAVE_EX, zeros(16), 1, 1, 1, 1},
           {QV_VALUE_TYPE_SCOPE_WAVE_EX, expectedSamples(b, 2), 0, 1, 0}},
          ""};
}

// More frames in one message than any event holds.
ShotCase oversizedMessage() {
  // 129 frames of 16384 are 2,113,536 samples. A message is not divided between events, so all of
  // its frames are dropped.
  constexpr std::uint32_t kFrames = 129;
  constexpr std::uint32_t kPerFrame = 16384;
  std::vector<std::uint32_t> numbers(kFrames);
  std::iota(numbers.begin(), numbers.end(), 0);
  return {"message larger than an event",
          QV_API_LEVEL_6,
          {scopeMessage(shotFrames(shotShape(kFrames, kPerFrame), kPerFrame, numbers))},
          {},
          "Packet is not fitting to the block. 129 frames will be ignored."};
}

// A single frame with number 0 that must yield no event, just the given log text.
ShotCase unusable(const std::string& name, ShotFrame shape, std::uint32_t perFrame,
                  const std::string& logged) {
  return {name, QV_API_LEVEL_6, {scopeMessage(shotFrames(shape, perFrame, {0}))}, {}, logged};
}

TEST_F(ScopeShotTest, FramesBecomeShotEvents) {
  ShotFrame lateTrigger = shotShape(1, 8);
  // The last sample of this shot is at 1007, so the trigger moves to 1008, the first position
  // outside it.
  lateTrigger.triggerTS = lateTrigger.lastTS + 1;
  const ShotCase cases[] = {
      oneMessage(),
      missingFrame(),
      preTriggerPadding(),
      blockTransfer(),
      apiLevelOne(),
      encoding(1, {-2048, 2047, -1, 0, 1, 1000, -1000, 5, 6, 7, 8, 9, 10, 11, 12, 13}),
      encoding(3, {-8388608, 8388607, -1, 0, 1, 123456, -123456, 77}),
      encoding(6, {-32768, 32767, -1, 0, 1, 2, 3, 4}),
      twoChannels(),
      counterWrap(),
      oldForm(116, 1, 42),
      oldForm(56, 2, 2),
      oldForm(54, 2, 0),
      nextShotEndsTheLast(),
      oversizedMessage(),
      unusable("trigger after the last sample", lateTrigger, 8,
               "Trigger position is beyond the scope shot last sample! Considering frame as "
               "invalid."),
      unusable("empty frame", shotShape(1, 0), 0,
               "Detected empty scope frame. 1 frames will be "
               "ignored."),
      // Only the old form's encoding 0 is an illegal frame length; another
      // unknown encoding makes the frame invalid.
      {"unknown encoding",
       QV_API_LEVEL_6,
       {scopeMessage(shotFrames(shotShape(1, 8), 8, {0}), 4)},
       {},
       "Detected invalid scope frame. 1 frames will be ignored."},
  };
  for (const ShotCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture, server and connection per case keep an earlier case's log text or pending
    // samples from affecting this one.
    test::LogCapture caseLog;
    test::ScriptedServer peer;
    BinmsgConnection connection;
    peer.connect(connection, c.level);
    for (const Bytes& message : c.messages) {
      peer.peer().send(message);
    }
    peer.peer().send(marker());
    // Shots of single frames are sent by the poll after the one that took
    // them, so they may follow the marker. A message sent as zeros for ever
    // ends the loop with too many shots.
    std::vector<Shot> shots;
    bool markerSeen = false;
    // Runs until the marker and the expected number of shots have both been seen, in whichever
    // order. The 8 spare polls leave room for surplus shots to be counted and reported below.
    for (std::size_t polls = 0;
         polls < c.shots.size() + 8 && (!markerSeen || shots.size() < c.shots.size()); ++polls) {
      connection.poll(*event, 5000ms);
      // A value type of 0 means the poll found nothing in its 5 seconds. Going on would repeat
      // that wait for the remaining polls.
      ASSERT_NE(event->valueType, 0u) << shots.size() << " shots, marker " << markerSeen;
      if (std::string(event->path) == "/MARKER") {
        markerSeen = true;
      } else {
        EXPECT_STREQ(event->path, "/DEV1/SCOPES/0/WAVE");
        shots.push_back(readShot(*event));
      }
    }
    EXPECT_TRUE(markerSeen);
    // Stops the test here on a mismatch, because the loop below indexes the expected shots with
    // the same counter.
    ASSERT_EQ(shots.size(), c.shots.size());
    for (std::size_t i = 0; i < shots.size(); ++i) {
      const Shot& shot = shots[i];
      const ExpectedShot& expected = c.shots[i];
      EXPECT_EQ(shot.valueType, expected.valueType) << i;
      EXPECT_EQ(shot.samples.size(), expected.samples.size()) << i;
      EXPECT_EQ(firstMismatch(shot.samples, expected.samples), -1) << i;
      // The old record has no block fields. Its counterpart to the flag is bwlimit, which is 0 for
      // an intact shot.
      if (shot.valueType != QV_VALUE_TYPE_SCOPE_WAVE_OLD) {
        EXPECT_EQ(shot.datatransfermode, expected.datatransfermode) << i;
        EXPECT_EQ(shot.blockmarker, expected.blockmarker) << i;
        EXPECT_EQ(shot.flags, expected.flags) << i;
        EXPECT_EQ(shot.blocknumber, expected.blocknumber) << i;
      } else {
        EXPECT_EQ(shot.bwlimit, expected.flags == 0 ? 0u : 0xFFFFu);
      }
    }
    // One more short poll catches an event beyond the expected ones, such as a shot sent twice.
    connection.poll(*event, 20ms);
    EXPECT_EQ(event->valueType, 0u) << "an unexpected further event";
    if (!c.logged.empty()) {
      EXPECT_TRUE(caseLog.contains(c.logged)) << c.logged;
    }
  }
}

TEST_F(ScopeShotTest, RecordFieldsCarryTheShotSettings) {
  connect(QV_API_LEVEL_6);
  ShotFrame shape = shotShape(2, 8, 2);
  shape.rate = 3;
  // With 8 ticks per sample, the 8 samples per channel end at 1000 + 7 * 8 = 1056, not at the 1007
  // that shotShape assumed.
  shape.lastTS = shape.triggerTS + (shape.length - 1) * 8;
  const auto frames = shotFrames(shape, 8, {0, 1});
  server.peer().send(scopeMessage(frames, 3, 1.8e9));
  client.poll(*event, 5000ms);
  const Shot s = readShot(*event);
  EXPECT_EQ(s.samplecount, 8u);
  EXPECT_EQ(s.totalsamples, 8u);
  // Format 5 is what makes readShot take 32-bit values; the 24-bit encoding 3 is delivered that
  // way.
  EXPECT_EQ(s.sampleformat, 5);
  EXPECT_DOUBLE_EQ(s.dt, 8 / 1.8e9);
  EXPECT_THAT(s.enable, ::testing::ElementsAre(1, 1));
  // The samples were scaled up to the full 32-bit range, so the gain is divided by 2^31 to match.
  EXPECT_FLOAT_EQ(s.scaling[0], 0.5F / 2147483648.0F);
  EXPECT_FLOAT_EQ(s.scaling[1], 0.25F / 2147483648.0F);
  // One sample period after the last sample.
  EXPECT_EQ(s.timestamp, shape.lastTS + 8);
}

TEST_F(ScopeShotTest, AShotWithoutContinuationIsSentAfterTheTimeLimit) {
  connect(QV_API_LEVEL_6);
  const auto frames = shotFrames(shotShape(4, 8), 8, {0, 1});
  server.peer().send(scopeMessage(frames));
  server.peer().send(marker());
  // Seeing the marker proves that the two frames were taken in. Without this step the clock could
  // move before the client holds anything to time out.
  expectMarker(client, *event);
  // One second beyond the 10-second limit, without any real waiting.
  clock.advance(11s);
  client.poll(*event, 20ms);
  ASSERT_EQ(event->valueType, QV_VALUE_TYPE_SCOPE_WAVE_EX);
  const Shot s = readShot(*event);
  // The 16 received samples come out without filler for the other 16, and the block marker stays 0
  // because the shot was not completed.
  EXPECT_EQ(s.samples, expectedSamples(frames, 2));
  EXPECT_EQ(s.blockmarker, 0);
  EXPECT_TRUE(log.contains(
      "Scope continuation was not received within timeout (10s), returning pending samples."));
}

// The last even 12-bit sample of a frame may end two bytes before the sample
// area does; the payload here ends exactly there, so that a sanitizer build
// sees any read beyond it.
TEST(ScopeFrameDecodingTest, TwelveBitSamplesEndingInsideAWordReadNothingBeyondTheFrame) {
  ShotFrame shape = streamShape(5);
  shape.samples = {1, -2, 3, -4, 5};
  // Five samples of 12 bits are 60 bits and need 8 bytes. packSamples makes 12 of them, and the
  // frame size cuts the surplus.
  constexpr std::size_t kFrameSize = 52 + 8;
  Bytes frameData = frameBytes(shape, 1, kFrameSize);
  // The header was written with the uncut count of 3 words, so it is corrected to the 2 that
  // remain; otherwise it would promise 4 bytes that the frame lacks.
  const std::uint32_t dwords = 2;
  std::memcpy(frameData.data() + 36, &dwords, sizeof(dwords));
  const Bytes payload = Payload()
                            .u16(QV_VALUE_TYPE_SCOPE_WAVE)
                            .u32(1)
                            .text(kPath)
                            .u16(1)
                            .f64(6e7)
                            .u16(static_cast<std::uint16_t>(kFrameSize))
                            .bytes(frameData);
  // A vector may reserve more than it holds, which could hide a read past the end. This block is
  // exactly as long as the payload, and it is declared before the queue so that it outlives the
  // entry pointing to it.
  const auto exact = std::make_unique<std::uint8_t[]>(payload.size());
  std::memcpy(exact.get(), payload.data(), payload.size());
  SequenceQueue queue;
  queue.emplace_back(15, static_cast<std::uint32_t>(payload.size()), 0, exact.get(), "", 0, 0);
  SequenceAssembler assembler(queue, TimeTracker::create(), kPath, QV_API_LEVEL_6);
  SequenceCursor cursor;
  cursor.resync(queue);
  cursor.advance();
  std::unique_ptr<QVEvent> event(new QVEvent());
  test::LogCapture log;
  // The shot may be emitted at once or held for a continuation. The second call runs only if the
  // first produced nothing, so an event already filled is not overwritten.
  ASSERT_TRUE(assembler.processSequence(*event, cursor) ||
              assembler.checkContinuationTimeout(*event)) << log.text();
  EXPECT_EQ(readShot(*event).samples, expectedSamples({shape}, 1));
}

}  // namespace
}  // namespace qvn::binmsg
