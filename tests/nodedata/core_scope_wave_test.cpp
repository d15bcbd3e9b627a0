/*
 * Checks how a raw scope event is parsed into a CoreScopeWave, for three head layouts. Apart from
 * the first format, the tests build a head with shot and put it into an event with scopeEvent,
 * which fills the rest with counting samples. The last argument of the parse functions selects
 * whether samples are copied into the wave's vectors or only viewed inside the event, which must
 * then outlive the view. Sample counts too large for the event are logged and cut.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/core_scope_wave.hpp"
#include "nodedata/event_builder.hpp"
#include "nodedata/node_test_support.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

constexpr double kTimeBase = 1.0 / 60e6;
// The second format's head stops before channeloffset, and its samples start there; the third
// format has the whole struct as its head.
constexpr std::size_t kV2Head = offsetof(QVScopeWave, channeloffset);
constexpr std::size_t kV3Head = sizeof(QVScopeWave);

// A scope event whose samples count up (sample i holds i in its type) from
// `head` to the end of the data area.
template <class Sample>
test::EventBuilder scopeEvent(const QVScopeWave& wave, std::size_t head) {
  test::EventBuilder builder(QV_VALUE_TYPE_SCOPE_WAVE_EX, "/dev1/scopes/0/wave");
  builder.putBytes(0, &wave, head);
  QVEvent& event = builder.event();
  // Filling up to the end gives truncated events real samples to keep. An int16 value wraps, so
  // index 40000 holds -25536, while a float holds every index that fits here exactly.
  for (std::size_t i = 0; head + (i + 1) * sizeof(Sample) <= QV_EVENT_DATA_SIZE; ++i) {
    const Sample value = static_cast<Sample>(i);
    std::memcpy(event.data + head + i * sizeof(Sample), &value, sizeof(Sample));
  }
  return builder;
}

QVScopeWave shot(std::uint8_t sampleformat, std::uint32_t samplecount,
                 std::initializer_list<int> channels) {
  QVScopeWave wave{};
  wave.timestamp = 1000000;
  wave.triggertimestamp = 999000;
  wave.dt = 1e-3;
  wave.sampleformat = sampleformat;
  wave.samplecount = samplecount;
  wave.totalsamples = samplecount;
  // Input and scaling depend on the channel, so a value read from the wrong one shows: channel 2
  // gets input 12 and scaling 1.5.
  for (const int c : channels) {
    wave.channelenable[c] = 1;
    wave.channelinput[c] = static_cast<std::uint8_t>(10 + c);
    wave.channelscaling[c] = 0.5F * static_cast<float>(c + 1);
  }
  wave.triggerenable = 1;
  wave.triggerinput = 3;
  wave.sequencenumber = 5;
  wave.segmentnumber = 6;
  wave.blocknumber = 7;
  wave.datatransfermode = 1;
  wave.blockmarker = 1;
  // The offsets lie behind the second format's head, so parseEventV2 gives 0 where parseEventV3
  // gives 0.125. In the same way totalsegments comes back as 0 or 4.
  wave.channeloffset[1] = 0.125;
  wave.totalsegments = 4;
  return wave;
}

TEST(CoreScopeWaveTest, FirstFormat) {
  // The wave keeps only the low byte of these wider fields: 0x0102 becomes 0x02, and 0xFFFF
  // becomes 255.
  QVScopeEventV1 head{2e-6, 0x0102, 0x0304, 0xFFFF, 3};
  test::EventBuilder builder(QV_VALUE_TYPE_SCOPE_WAVE_OLD);
  const std::int16_t samples[] = {-1, 2, -3};
  builder.putBytes(0, &head, sizeof(head)).putBytes(sizeof(head), samples, sizeof(samples));
  const CoreScopeWave wave = CoreScopeWave::parseEventV1(builder.event().data, QV_EVENT_DATA_SIZE, true);
  EXPECT_EQ(wave.dt, 2e-6);
  EXPECT_EQ(wave.channelinput[0], 0x02);
  EXPECT_EQ(wave.triggerinput, 0x04);
  EXPECT_EQ(wave.channelbwlimit[0], 255);
  EXPECT_EQ(wave.flags, 1);
  EXPECT_EQ(wave.enabledchannels, 1U);
  EXPECT_EQ(wave.channelenable[0], 1);
  EXPECT_EQ(wave.channeloffset[0], 0.0);
  // This head carries no scaling and no second channel, so both values read NaN.
  EXPECT_TRUE(std::isnan(wave.channeloffset[1]) && std::isnan(wave.channelscaling[0]));
  EXPECT_EQ(wave.totalsegments, 1U);
  EXPECT_EQ(wave.blockmarker, 1);
  EXPECT_EQ(wave.timeBase, 0.0);
  EXPECT_EQ(wave.samplecount, 3U);
  EXPECT_EQ(wave.totalsamples, 3U);
  EXPECT_EQ(std::vector<std::int16_t>(wave.int16Samples.begin(), wave.int16Samples.end()),
            (std::vector<std::int16_t>{-1, 2, -3}));

  head.bwlimit = 7;
  head.samplecount = 3000000;
  builder.putBytes(0, &head, sizeof(head));
  test::LogCapture log;
  const CoreScopeWave cut = CoreScopeWave::parseEventV1(builder.event().data, QV_EVENT_DATA_SIZE, false);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Bad sample count 3000000 in scope event "
                                                     "(v1), truncating to the max event size."});
  EXPECT_EQ(cut.flags, 0);
  // 2097140 int16 samples take 4194280 bytes, which with the 24-byte head makes 4194304.
  EXPECT_EQ(cut.samplecount, 2097140U);
  EXPECT_EQ(cut.totalsamples, 2097140U);
  EXPECT_TRUE(cut.int16Samples.empty());
  EXPECT_EQ(cut.int16View, reinterpret_cast<const std::int16_t*>(builder.event().data + 24));
}

TEST(CoreScopeWaveTest, SecondFormatHeaderAndChannelBlocks) {
  const auto builder = scopeEvent<float>(shot(2, 1000, {0, 2}), kV2Head);
  const CoreScopeWave wave =
      CoreScopeWave::parseEventV2((*builder).data, QV_EVENT_DATA_SIZE, kTimeBase, true);
  EXPECT_EQ(wave.timestamp, 1000000U);
  EXPECT_EQ(wave.triggertimestamp, 999000U);
  EXPECT_EQ(wave.ticksPerSample(), 60000);
  // 60000 ticks times 1000 samples exceed the timestamp of 1000000, so the result wraps in
  // unsigned arithmetic, and the expected value wraps the same way.
  EXPECT_EQ(wave.firstsampletimestamp, 1000000ULL - 60000ULL * 1000ULL);
  EXPECT_EQ(wave.enabledchannels, 2U);
  EXPECT_EQ(wave.channelinput[2], 12);
  EXPECT_EQ(wave.channelscaling[2], 1.5F);
  EXPECT_EQ(wave.channeloffset[1], 0.0);
  EXPECT_EQ(wave.totalsegments, 0U);
  EXPECT_TRUE(std::isnan(wave.centerfrequency));
  EXPECT_EQ(wave.timeBase, kTimeBase);
  EXPECT_EQ(wave.sequencenumber, 5U);
  EXPECT_EQ(wave.blocknumber, 7U);
  ASSERT_EQ(wave.floatSamples.size(), 2000U);
  // Only enabled channels have a block. Channel 1 is off, so channel 2 is the second block and
  // starts at sample 1000.
  const auto [channel2, count] = wave.floatChannelSamples(2);
  EXPECT_EQ(count, 1000U);
  EXPECT_EQ(channel2, wave.floatSamples.data() + 1000);
  EXPECT_EQ(channel2[0], 1000.0F);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(wave.floatSamples.data()) % 16, 0U);
}

TEST(CoreScopeWaveTest, ThirdFormatReadsOffsetsAndSegments) {
  const auto builder = scopeEvent<std::int32_t>(shot(1, 8, {1}), kV3Head);
  const CoreScopeWave wave =
      CoreScopeWave::parseEventV3((*builder).data, QV_EVENT_DATA_SIZE, kTimeBase, false);
  EXPECT_EQ(wave.channeloffset[1], 0.125);
  EXPECT_EQ(wave.totalsegments, 4U);
  // The 8 samples are shared among 4 segments.
  EXPECT_EQ(wave.samplesPerSegment(), 2U);
  EXPECT_TRUE(wave.int32Samples.empty());
  EXPECT_EQ(wave.int32View, reinterpret_cast<const std::int32_t*>((*builder).data + kV3Head));
}

TEST(CoreScopeWaveTest, TicksAndCountsOfTheHeader) {
  QVScopeWave head = shot(0, 1000, {});
  head.dt = 1e-6;
  const auto builder = scopeEvent<std::int16_t>(head, kV2Head);
  const CoreScopeWave wave =
      CoreScopeWave::parseEventV2((*builder).data, QV_EVENT_DATA_SIZE, kTimeBase, true);
  // 1e-6 s is just below 60 ticks of 1 / 60e6 s in double arithmetic.
  EXPECT_EQ(wave.ticksPerSample(), 59);
  EXPECT_EQ(wave.firstsampletimestamp, 1000000U - 59000U);
  // No channel enabled still counts one.
  EXPECT_EQ(wave.enabledchannels, 1U);
  EXPECT_EQ(wave.int16Samples.size(), 1000U);
  // totalsegments is 0 in this format, and all 1000 samples then count as one segment.
  EXPECT_EQ(wave.samplesPerSegment(), 1000U);

  CoreScopeWave longCount;
  // Flag 8 makes totalsamples the count per channel, which allows counts beyond 32 bits;
  // samplecount, 7 here, is then not used.
  longCount.flags = 8;
  longCount.totalsamples = 5000000000ULL;
  longCount.samplecount = 7;
  longCount.channelenable = {1, 1, 0, 0};
  longCount.floatSamples.resize(10);
  EXPECT_TRUE(longCount.hasLongSampleCount());
  EXPECT_EQ(longCount.samplesPerChannel(), 5000000000ULL);
  // Channel blocks that lie beyond the samples held come back empty.
  EXPECT_EQ(longCount.floatChannelSamples(0).second, 10U);
  EXPECT_EQ(longCount.floatChannelSamples(1).second, 0U);

  CoreScopeWave nan;
  // No dt is set here, and the tick count is then 0 even though the time base is known.
  nan.timeBase = kTimeBase;
  EXPECT_EQ(nan.ticksPerSample(), 0);
  // Integer samples scale to a range of one: -32768 times 2^-15 is -1. Floats are taken as they
  // are.
  EXPECT_EQ(scopeSampleScale<std::int16_t>(), std::ldexp(1.0, -15));
  EXPECT_EQ(scopeSampleScale<std::int32_t>(), std::ldexp(1.0, -31));
  EXPECT_EQ(scopeSampleScale<float>(), 1.0);
}

struct TruncationCase {
  const char* name;
  std::uint8_t sampleformat;
  std::uint32_t samplecount;
  std::initializer_list<int> channels;
  std::size_t head;
  // Samples of all channels together, as the log reports them: 2 channels of 1500000 give 3000000.
  std::uint64_t announced;
  std::uint32_t keptPerChannel;
  // Source index of the first sample of the second channel kept, if any.
  std::size_t secondChannelSource;
};

TEST(CoreScopeWaveTest, TruncationKeepsCountsAndChannelsTogether) {
  // Behind the second format's head 2097104 int16 samples fit. A second block that starts at
  // 1500000 has room for 597104, and every channel is cut to that; interleaved samples are shared
  // out evenly, 1048552 each. Of int32 samples 1048552 fit, and less 600000 that leaves 448552.
  // With three blocks of 1500000 the third would start at 3000000, beyond the limit, so no channel
  // keeps anything.
  const TruncationCase cases[] = {
      {"int16 channel blocks", 0, 1500000, {0, 1}, kV2Head, 3000000, 597104, 1500000},
      {"int16 interleaved", 4, 1500000, {0, 1}, kV2Head, 3000000, 1048552, 1048552},
      {"int32 after int16", 1, 600000, {0, 1}, kV2Head, 1200000, 448552, 600000},
      {"float, one channel", 2, 2000000, {3}, kV2Head, 2000000, 1048552, 0},
      {"third format, cut to the data area", 0, 2097104, {0}, kV3Head, 2097104, 2096964, 0},
      {"last block beyond the limit", 0, 1500000, {0, 1, 2}, kV2Head, 4500000, 0, 0},
  };
  for (const TruncationCase& c : cases) {
    // Flag 8 changes which field gives the count per channel, so samplecount and totalsamples both
    // have to be cut.
    for (const std::uint8_t flags : {0, 8}) {
      SCOPED_TRACE(std::string(c.name) + (flags != 0 ? ", long sample count" : ""));
      QVScopeWave head = shot(c.sampleformat, c.samplecount, c.channels);
      head.flags = flags;
      // The low two bits give the sample type, so format 4 is int16 like 0, but interleaved.
      // Counting int32 samples also serve the float case, where only the 4-byte size matters and
      // no value is compared.
      const bool wide = (c.sampleformat & 3) != 0;
      const auto builder =
          wide ? scopeEvent<std::int32_t>(head, c.head) : scopeEvent<std::int16_t>(head, c.head);
      test::LogCapture log;
      const CoreScopeWave wave =
          c.head == kV3Head
              ? CoreScopeWave::parseEventV3((*builder).data, QV_EVENT_DATA_SIZE, kTimeBase, false)
              : CoreScopeWave::parseEventV2((*builder).data, QV_EVENT_DATA_SIZE, kTimeBase, false);
      EXPECT_EQ(log.messages(),
                std::vector<std::string>{"Bad sample count " + std::to_string(c.announced) +
                                         " in scope event, truncating to the max event size."});
      EXPECT_EQ(wave.samplecount, c.keptPerChannel);
      EXPECT_EQ(wave.totalsamples, c.keptPerChannel);
      EXPECT_EQ(wave.samplesPerChannel(), c.keptPerChannel);
      const std::size_t stored = std::size_t{wave.enabledchannels} * wave.samplecount;
      const std::size_t held = wave.int16Samples.size() + wave.int32Samples.size() +
                               wave.floatSamples.size();
      // Viewed samples leave the vectors empty. Cut channel blocks are stored even though no copy
      // was asked for, because the parts kept are not adjacent in the event.
      if (held != 0) {
        EXPECT_EQ(held, stored);
      }
      if (c.secondChannelSource != 0 && wave.hasChannelBlocks()) {
        ASSERT_FALSE(wave.int16Samples.empty() && wave.int32Samples.empty());
        const std::int64_t second = wide ? wave.int32Samples[wave.samplecount]
                                         : wave.int16Samples[wave.samplecount];
        // The second block must begin with its own first sample from the event. The int16 cast
        // repeats the wrap of the source, where 1500000 was stored as -7328.
        EXPECT_EQ(second, wide ? static_cast<std::int64_t>(c.secondChannelSource)
                               : static_cast<std::int16_t>(c.secondChannelSource));
      }
    }
  }
}

TEST(CoreScopeWaveTest, InvalidSampleFormatStoresNothing) {
  const auto builder = scopeEvent<std::int16_t>(shot(7, 10, {0}), kV2Head);
  test::LogCapture log;
  const CoreScopeWave wave =
      CoreScopeWave::parseEventV2((*builder).data, QV_EVENT_DATA_SIZE, kTimeBase, true);
  // Although the first message speaks of Int16, no sample is stored or viewed, and parsing does
  // not throw.
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"Unknown sample format 7, assuming Int16 = 0.",
                                      "Unknown sampleFormat 7, data was not processed."}));
  EXPECT_TRUE(wave.int16Samples.empty() && wave.int32Samples.empty() && wave.floatSamples.empty());
  EXPECT_EQ(wave.int16View, nullptr);
}

TEST(CoreScopeWaveTest, CopiesAndHeaders) {
  const auto builder = scopeEvent<std::int16_t>(shot(0, 100, {0}), kV2Head);
  CoreScopeWave wave = CoreScopeWave::parseEventV2((*builder).data, QV_EVENT_DATA_SIZE, kTimeBase, true);
  const CoreScopeWave copy(wave);
  EXPECT_NE(copy.int16Samples.data(), wave.int16Samples.data());
  EXPECT_EQ(copy.int16Samples, wave.int16Samples);
  // 100 int16 samples add 200 bytes to the object itself.
  EXPECT_GE(wave.memorySize(), sizeof(CoreScopeWave) + 200);

  const CoreScopeWave header = CoreScopeWave::copyHeader(wave);
  EXPECT_EQ(header.timestamp, wave.timestamp);
  EXPECT_EQ(header.timeBase, kTimeBase);
  EXPECT_TRUE(header.int16Samples.empty());

  CoreScopeWave viewed = CoreScopeWave::parseEventV2((*builder).data, QV_EVENT_DATA_SIZE, kTimeBase, false);
  const std::size_t capacity = wave.int16Samples.capacity();
  // The samples are dropped but their buffer is kept for reuse, and the view held by the source is
  // not taken over.
  wave.assignHeader(viewed);
  EXPECT_TRUE(wave.int16Samples.empty());
  EXPECT_EQ(wave.int16Samples.capacity(), capacity);
  EXPECT_EQ(wave.int16View, nullptr);

  // Moving carries the view along; it still points into the builder's event.
  const CoreScopeWave moved(std::move(viewed));
  EXPECT_NE(moved.int16View, nullptr);

  // Ten bytes cannot hold the third format's head, so parsing throws and the message gives both
  // sizes.
  const std::uint8_t tiny[10] = {};
  EXPECT_EQ(test::messageOf<QVAPIException>(
                [&] { CoreScopeWave::parseEventV3(tiny, sizeof(tiny), kTimeBase, true); }),
            "Scope event of '10' bytes is shorter than its 376-byte head.");
}

}  // namespace
}  // namespace qvn
