/*
 * Checks that demodulator vectors, fed in whole or in parts, come out as events of plain
 * demodulator samples. vectorParts() encodes a vector whose samples can be computed from their
 * index, feed() hands its parts to the splitter, and drain() calls emitNext() until it returns
 * false, checking each sample on the way. The fake session supplies the time base and the maximum
 * rate from which the sample times follow.
 */
#include "modules/daq/vector_splitter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/logging/severity.hpp"
#include "nodedata/event_path.hpp"
#include "nodedata/fake_session.hpp"
#include "nodedata/vector_event.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::BlockShape;

const std::string kPath = "/dev12000/demods/0/sample";
constexpr std::uint64_t kStart = 5000;
// Two maximum-rate samples of 60 ticks each.
constexpr std::uint32_t kSpacing = 2;
constexpr std::uint64_t kTicks = 120;

// Sample k of a vector holds the integers (k, -2k).
std::vector<std::uint8_t> pairs(std::uint64_t first, std::uint64_t count) {
  std::vector<std::int64_t> values;
  for (std::uint64_t k = first; k < first + count; ++k) {
    values.push_back(static_cast<std::int64_t>(k));
    values.push_back(-2 * static_cast<std::int64_t>(k));
  }
  return test::bytesOf(values);
}

// The parts of one vector of `samples` samples, split after `firstPart` samples.
std::vector<test::EventBuilder> vectorParts(std::uint64_t samples, std::uint64_t firstPart,
                                            std::uint32_t sequence = 1,
                                            std::size_t extraBytes = 0) {
  // Counted in 8-byte elements over both parts: 48 header bytes plus 16 per sample, so 1000
  // samples make 2006.
  const std::uint64_t total = (48 + samples * 16 + extraBytes) / 8;
  BlockShape first;
  first.payload = test::demodulatorHeader(kStart, kSpacing, 0.5);
  const std::vector<std::uint8_t> head = pairs(0, firstPart);
  first.payload.insert(first.payload.end(), head.begin(), head.end());
  // Extra bytes belong at the very end of the vector, so the first part takes them only when there
  // is no second.
  first.payload.resize(first.payload.size() + (firstPart == samples ? extraBytes : 0));
  first.type = QV_VECTOR_ELEMENT_TYPE_UINT64;
  // Twelve words of 4 bytes make up the 48 header bytes counted in the total.
  first.headerWords = 12;
  first.headerMinor = 1;
  first.total = total;
  first.sequence = sequence;
  std::vector<test::EventBuilder> parts;
  parts.push_back(test::vectorEvent(QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR, kPath, {first}));
  if (firstPart < samples) {
    // The copy keeps type, sequence and total the same in both parts; its payload is replaced, so
    // the header is sent only once.
    BlockShape second = first;
    second.payload = pairs(firstPart, samples - firstPart);
    second.payload.resize(second.payload.size() + extraBytes);
    second.blockNumber = 1;
    // Counted in elements from the start of the vector, header included: 806 after 400 samples.
    second.offset = first.payload.size() / 8;
    parts.push_back(test::vectorEvent(QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR, kPath, {second}));
  }
  return parts;
}

class VectorSplitterTest : public ::testing::Test {
 protected:
  VectorSplitterTest() {
    // 60e6 ticks per second at 1e6 samples per second give the 60 ticks per sample that kTicks
    // builds on.
    session.timeBases[kPath] = 1.0 / 60e6;
    session.maxRates[kPath] = 1e6;
  }

  // The sample counts of every portion handed out, checking each sample.
  std::vector<std::uint32_t> drain() {
    std::vector<std::uint32_t> counts;
    while (splitter.emitNext(*out)) {
      EXPECT_EQ(out->valueType, QV_VALUE_TYPE_DEMOD_SAMPLE);
      EXPECT_EQ(eventPath(*out), "/DEV12000/DEMODS/0/SAMPLE");
      const auto* samples = static_cast<const QVDemodSample*>(out->value);
      // The index runs on across portions, so a gap or a repeat at a portion border shows up as a
      // wrong time stamp.
      for (std::uint32_t i = 0; i < out->count; ++i, ++next) {
        const QVDemodSample& s = samples[i];
        // The factor 0.5 from the header turns the pair (k, -2k) into x = 0.5k and y = -k, so
        // sample 3 is (1.5, -3) at tick 5360.
        if (s.timestamp != kStart + next * kTicks || s.x != 0.5 * static_cast<double>(next) ||
            s.y != -1.0 * static_cast<double>(next) || !std::isnan(s.frequency) || s.dio != 0) {
          ADD_FAILURE() << "sample " << next << " at " << s.timestamp;
          // Stopping at the first mismatch keeps a large vector from adding a failure for each of
          // its samples.
          return counts;
        }
      }
      counts.push_back(out->count);
    }
    return counts;
  }

  test::FakeSession session;
  VectorSplitter splitter{session};
  std::unique_ptr<QVEvent> out = std::make_unique<QVEvent>();
  std::uint64_t next = 0;
};

TEST_F(VectorSplitterTest, VectorsLeaveInPortionsThatFitAnEvent) {
  struct Case {
    std::uint64_t samples;
    std::vector<std::uint32_t> portions;
  };
  // A portion holds at most 65536 samples, so 100000 leave as 65536 and 34464, while exactly 65536
  // leave no empty event behind.
  for (const Case& c : {Case{100000, {65536, 34464}}, Case{65536, {65536}}, Case{3, {3}}}) {
    SCOPED_TRACE(c.samples);
    // Every vector starts again at kStart with sample 0.
    next = 0;
    // The event is destroyed at the end of this statement, so the portions must come from what the
    // splitter keeps.
    splitter.feed(*vectorParts(c.samples, c.samples).front());
    EXPECT_EQ(drain(), c.portions);
    EXPECT_EQ(next, c.samples);
  }
}

TEST_F(VectorSplitterTest, PartsOfAnIncompleteVectorStay) {
  std::vector<test::EventBuilder> parts = vectorParts(1000, 400);
  splitter.feed(*parts[0]);
  EXPECT_FALSE(splitter.emitNext(*out));
  splitter.feed(*parts[1]);
  EXPECT_EQ(drain(), std::vector<std::uint32_t>{1000});
  // Two parts of one vector cause a single time base request, made with the path as sent and not
  // in the upper case of the outgoing event.
  EXPECT_EQ(session.timeBasePaths, std::vector<std::string>{kPath});
}

TEST_F(VectorSplitterTest, OtherValueTypesMakeAnEmptyEntryAndStayUnchanged) {
  test::EventBuilder samples(QV_VALUE_TYPE_DEMOD_SAMPLE, "/dev8/demods/1/sample");
  samples.count(1);
  splitter.feed(*samples);
  EXPECT_EQ((*samples).valueType, QV_VALUE_TYPE_DEMOD_SAMPLE);
  EXPECT_EQ((*samples).count, 1U);
  EXPECT_FALSE(splitter.emitNext(*out));
  // The entry exists although nothing can be emitted from it, and the upper-case path finds it.
  EXPECT_EQ(splitter.remove("/DEV8/DEMODS/1/SAMPLE"), 1U);
  EXPECT_EQ(splitter.remove("/dev8/demods/1/sample"), 0U);
}

TEST_F(VectorSplitterTest, RemoveAndClearDropWaitingVectors) {
  // The vector is complete, so emitNext() would deliver it had it not been dropped.
  splitter.feed(*vectorParts(10, 10).front());
  EXPECT_EQ(splitter.remove("/DEV12000/DEMODS/0/SAMPLE"), 1U);
  EXPECT_FALSE(splitter.emitNext(*out));
  splitter.feed(*vectorParts(10, 10).front());
  splitter.clear();
  EXPECT_FALSE(splitter.emitNext(*out));
}

TEST_F(VectorSplitterTest, AVectorOfPartialSamplesIsRefused) {
  test::LogCapture log(logging::trace);
  // Four samples of 16 bytes and 8 extra bytes make 72, which is four and a half samples.
  splitter.feed(*vectorParts(4, 4, 1, 8).front());
  EXPECT_FALSE(splitter.emitNext(*out));
  EXPECT_TRUE(log.contains("The demodulator vector of '" + kPath + "' holds '72' bytes"));
  // The next vector of the path is taken.
  splitter.feed(*vectorParts(4, 4, 2).front());
  EXPECT_EQ(drain(), std::vector<std::uint32_t>{4});
}

}  // namespace
}  // namespace qvn
