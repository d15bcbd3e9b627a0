/*
 * Feeds hand-built events to qvData nodes through appendData and checks the samples, flags and
 * times that result. An EventBuilder writes C records into an event's data area, and appendData
 * turns them into samples of the node's last chunk. The gap tests depend on state that outlives
 * one event: the spacing (mindelta), a pending deviation and the findings sit on the chunk, the
 * last timestamp on the node's loss detector. Tests either preset that state or let earlier events
 * of the same node build it up, so the order of the appends matters. The later tests cover record
 * kinds without a regular spacing: plain values, byte arrays, scope shots and vectors sent in
 * blocks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/event_builder.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/qv_data.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::kNoChunk;

using test::EventBuilder;
using test::messageOf;


// Several record types refuse even an empty event while the node has no chunk (see kNoChunk
// below), so most tests start from a node that already has one.
template <class T>
std::shared_ptr<qvData<T>> nodeWithChunk() {
  auto node = std::make_shared<qvData<T>>(true);
  node->ensureChunkCount(1);
  return node;
}

template <class T>
std::vector<std::uint64_t> timestampsOf(const qvDataChunk<T>& chunk) {
  std::vector<std::uint64_t> timestamps;
  for (const T& sample : chunk.samples) {
    timestamps.push_back(sample.timestamp);
  }
  return timestamps;
}

// Makes the event hold C records with every byte after the timestamp set to
// 1, so that no field holds what a fill record holds.
template <class CRecord>
EventBuilder& putMarked(EventBuilder& builder, const std::vector<std::uint64_t>& timestamps) {
  // The count starts again from zero because a builder may be reused: a three-record event put
  // after a five-record one would otherwise still announce five.
  builder.count(0);
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    CRecord record;
    // Eight bytes of 1 read as a tiny finite double, not a NaN, and an integer of such bytes is
    // not zero, so isFill below is false for a marked record of any streamed type.
    std::memset(&record, 1, sizeof(record));
    record.timestamp = timestamps[i];
    builder.put(i, record);
  }
  return builder;
}

// Returns the builder by value; callers dereference it to get the event, so a builder used as a
// temporary has to live until appendData returns, which it does within one full expression.
template <class CRecord>
EventBuilder markedEvent(std::uint32_t valueType, const std::vector<std::uint64_t>& timestamps,
                         const std::string& path = "/dev1/demods/0/sample") {
  EventBuilder builder(valueType, path);
  putMarked<CRecord>(builder, timestamps);
  return builder;
}

// The fill records, per streamed type.
bool isFill(const CoreAuxInSample& s) { return std::isnan(s.ch0) && std::isnan(s.ch1); }
// The imaginary part of a complex fill record is a plain zero; only the real part is NaN.
bool isFill(const CoreComplex& s) { return std::isnan(s.value.real()) && s.value.imag() == 0.0; }
bool isFill(const CoreCounterSample& s) { return s.counter == 0 && s.trigger == 0; }
bool isFill(const CoreDemodSample& s) {
  return std::isnan(s.x) && std::isnan(s.y) && std::isnan(s.frequency) && std::isnan(s.phase) &&
         std::isnan(s.auxin0) && std::isnan(s.auxin1) && s.dio == 0 && s.trigger == 0;
}
bool isFill(const CoreDioSample& s) { return s.dio == 0; }
// Compares the bits because std::isnan would accept a NaN of any sign or payload, while the fill
// value has to be exactly this quiet NaN.
bool isFill(const CoreDouble& s) {
  std::uint64_t bits;
  std::memcpy(&bits, &s.value, sizeof(bits));
  return bits == 0x7FF8000000000000ULL;
}
bool isFill(const CoreImpedanceSample& s) {
  return std::isnan(s.z.real()) && std::isnan(s.z.imag()) && std::isnan(s.frequency) &&
         std::isnan(s.phase) && std::isnan(s.param0) && std::isnan(s.param1) &&
         std::isnan(s.drive) && std::isnan(s.bias) && s.flags == 0 && s.trigger == 0;
}
// Zero is also an ordinary integer value, so this tells fill records apart only in events whose
// own records are marked.
bool isFill(const CoreInteger& s) { return s.value == 0; }

// Bundles sample type, C record and event code into one type, since a typed test receives a single
// type parameter. The three have to belong together: the code tells appendData how to read the
// records that CRecord laid out.
template <class T, class C, std::uint32_t Code>
struct Streamed {
  using Record = T;
  using CRecord = C;
  static constexpr std::uint32_t code = Code;
};

template <class S>
class StreamedAppendTest : public ::testing::Test {};

using StreamedTypes = ::testing::Types<
    Streamed<CoreAuxInSample, QVAuxInSample, QV_VALUE_TYPE_AUXIN_SAMPLE>,
    Streamed<CoreComplex, QVComplexDataTS, QV_VALUE_TYPE_COMPLEX_DATA>,
    Streamed<CoreCounterSample, QVCounterSample, QV_VALUE_TYPE_CNT_SAMPLE>,
    Streamed<CoreDemodSample, QVDemodSample, QV_VALUE_TYPE_DEMOD_SAMPLE>,
    Streamed<CoreDioSample, QVDIOSample, QV_VALUE_TYPE_DIO_SAMPLE>,
    Streamed<CoreDouble, QVDoubleDataTS, QV_VALUE_TYPE_DOUBLE_DATA_TS>,
    Streamed<CoreImpedanceSample, QVImpedanceSample, QV_VALUE_TYPE_IMPEDANCE_SAMPLE>,
    Streamed<CoreInteger, QVIntegerDataTS, QV_VALUE_TYPE_INTEGER_DATA_TS>>;
// Runs each TYPED_TEST of this suite once per entry of the list, so a new streamed type needs an
// entry there and an isFill overload.
TYPED_TEST_SUITE(StreamedAppendTest, StreamedTypes);

// The step from 1100 to 1400 is three spacings of 100 and the next step is regular again, so it
// counts as a gap and gets two fill records, 1200 and 1300.
TYPED_TEST(StreamedAppendTest, GapsAreFilledWithFillRecords) {
  using T = typename TypeParam::Record;
  auto node = nodeWithChunk<T>();
  // Scalar types such as CoreDouble take part in gap detection only with this flag; demodulator
  // samples would do without it.
  node->setEquisampled(true);
  node->setFillMissingSamples(true);
  node->lastChunk().mindelta = 100;
  // Seeds the detector as if a record at 900 had come before, so that the first step, 900 to 1000,
  // is already a regular one.
  node->lossDetector().lastTimestamp = 900;
  node->lossDetector().hasLastTimestamp = true;
  const auto event =
      markedEvent<typename TypeParam::CRecord>(TypeParam::code, {1000, 1100, 1400, 1500, 1600});
  node->appendData(*event);
  const auto& chunk = node->lastChunk();
  EXPECT_EQ(timestampsOf(chunk),
            (std::vector<std::uint64_t>{1000, 1100, 1200, 1300, 1400, 1500, 1600}));
  // Positions 2 and 3 are the inserted 1200 and 1300; every other sample has to be a marked record
  // that came with the event.
  for (std::size_t i = 0; i < chunk.samples.size(); ++i) {
    EXPECT_EQ(isFill(chunk.samples[i]), i == 2 || i == 3) << i;
  }
  EXPECT_TRUE(chunk.dataloss && chunk.blockloss);
  EXPECT_EQ(chunk.continuousTime, 1600U);
  EXPECT_EQ(node->lastSample().timestamp, 1600U);
  EXPECT_EQ(node->lossDetector().lastTimestamp, 1600U);
}

// With neither filling nor detection switched on, the step of 400 stays as it is and the loss
// detector is not even given the last timestamp.
TYPED_TEST(StreamedAppendTest, WithoutSettingsRecordsAreAppendedAsTheyStand) {
  using T = typename TypeParam::Record;
  auto node = nodeWithChunk<T>();
  node->setEquisampled(true);
  node->appendData(*markedEvent<typename TypeParam::CRecord>(TypeParam::code, {1000, 1400}));
  EXPECT_EQ(timestampsOf(node->lastChunk()), (std::vector<std::uint64_t>{1000, 1400}));
  EXPECT_EQ(node->lastChunk().continuousTime, 1400U);
  EXPECT_FALSE(node->lossDetector().hasLastTimestamp);
}

// 1610 is dropped because it does not fit the grid of 100. The step from 1500 to 1700 then misses
// one record, so a fill record takes the place at 1600 and the stream stays on its old grid.
TEST(AppendDataTest, AnOffGridRecordIsDroppedAlone) {
  auto node = nodeWithChunk<CoreDemodSample>();
  node->setFillMissingSamples(true);
  node->lastChunk().mindelta = 100;
  node->lossDetector().lastTimestamp = 900;
  node->lossDetector().hasLastTimestamp = true;
  // 1610 lies within the tolerance of the spacing but off its grid.
  node->appendData(*markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE,
                                               {1000, 1100, 1400, 1500, 1610, 1700, 1800}));
  const auto& chunk = node->lastChunk();
  EXPECT_EQ(timestampsOf(chunk),
            (std::vector<std::uint64_t>{1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800}));
  // Position 6 is 1600, which stands for the dropped 1610.
  EXPECT_TRUE(isFill(chunk.samples[6]));
  EXPECT_TRUE(chunk.dataloss && chunk.invalidtimestamp);
  EXPECT_EQ(node->lossDetector().lastTimestamp, 1800U);

  // An event cut at its last record goes on from the last record kept.
  auto cut = nodeWithChunk<CoreDouble>();
  cut->setEquisampled(true);
  cut->setFillMissingSamples(true);
  cut->lastChunk().mindelta = 100;
  cut->lossDetector().lastTimestamp = 900;
  cut->lossDetector().hasLastTimestamp = true;
  // 1550 comes half a spacing after 1500 and no record follows it in the event. It is dropped
  // without a fill record, and both the last sample and the detector stay at 1500, from where the
  // next event is judged.
  cut->appendData(*markedEvent<QVDoubleDataTS>(QV_VALUE_TYPE_DOUBLE_DATA_TS,
                                               {1000, 1100, 1400, 1500, 1550}));
  EXPECT_EQ(timestampsOf(cut->lastChunk()),
            (std::vector<std::uint64_t>{1000, 1100, 1200, 1300, 1400, 1500}));
  EXPECT_TRUE(cut->lastChunk().dataloss && cut->lastChunk().blockloss &&
              cut->lastChunk().invalidtimestamp);
  EXPECT_EQ(cut->lastSample().timestamp, 1500U);
  EXPECT_EQ(cut->lossDetector().lastTimestamp, 1500U);
}

// Unbounded, each step of 10,000 at a spacing of 1 would add 9,999 fill records, and the hundred
// steps close to a million. The total has to stay within a limit derived from
// kMaxMissingTimestamps.
TEST(AppendDataTest, FillRecordsOfOneEventAreBounded) {
  for (const bool drops : {false, true}) {
    // Steps of 10,000 spacings, each confirmed as a gap by a regular step
    // after it, and with `drops` now and then a record one tick back.
    std::vector<std::uint64_t> timestamps{0};
    for (int i = 0; i < 100; ++i) {
      timestamps.push_back(timestamps.back() + 10000);
      timestamps.push_back(timestamps.back() + 1);
      // Every second round adds a record that repeats the timestamp before last, which gives the
      // event 50 backward steps between its gaps.
      if (drops && i % 2 == 0) {
        timestamps.push_back(timestamps.back() - 1);
      }
    }
    auto node = nodeWithChunk<CoreDemodSample>();
    node->setFillMissingSamples(true);
    node->lastChunk().mindelta = 1;
    test::LogCapture log;
    node->appendData(*markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, timestamps));
    const auto& samples = node->lastChunk().samples;
    EXPECT_GE(samples.size(), kMaxMissingTimestamps) << drops;
    // Leaves room for twice the limit plus the records of the event itself, since these are kept
    // in addition to the fill records.
    EXPECT_LE(samples.size(), 2 * kMaxMissingTimestamps + timestamps.size()) << drops;
    // The first 1000 samples lie within the first gap, so this checks that fill records come in
    // time order; later on the backward records could break it.
    EXPECT_TRUE(std::is_sorted(samples.begin(), samples.begin() + 1000,
                               [](const auto& a, const auto& b) { return a.timestamp < b.timestamp; }));
    // The warning that filling was given up is expected only for the event with backward records;
    // the other one reaches its bound without it.
    EXPECT_EQ(log.contains("its remaining gaps are not filled."), drops);
  }
}

// Every way of cutting a stream into events, in one chunk or with a new chunk
// per event, gives the same records and fill records.
TEST(AppendDataTest, GapsAreFilledWhereverEventsEnd) {
  // A long step is a gap when the step after it is regular again, and a rate change when the step
  // after it is just as long. So 300, 600, 700 lost 400 and 500, while 300, 500, 700, 900 lost
  // nothing and has a new spacing of 200.
  const struct {
    const char* name;
    bool fill;
    std::vector<std::uint64_t> stream;
    std::vector<std::uint64_t> filled;  // the fill records, all on the spacing's grid
    bool loss;
    bool rateChange;
  } cases[] = {
      {"one gap", true, {100, 200, 300, 600, 700, 800}, {400, 500}, true, false},
      {"two gaps", true, {100, 200, 300, 600, 700, 900, 1000}, {400, 500, 800}, true, false},
      {"a rate change is not filled", true, {100, 200, 300, 500, 700, 900}, {}, false, true},
      {"detection alone", false, {100, 200, 300, 600, 700, 800}, {}, true, false},
  };
  // One event object carries every piece: a fresh 4 MB event per piece made
  // the test slow without testing more.
  EventBuilder piece(QV_VALUE_TYPE_DEMOD_SAMPLE);
  for (const auto& c : cases) {
    const std::size_t cuts = c.stream.size() - 1;
    for (const bool chunkPerEvent : {false, true}) {
      // Bit i - 1 of the mask cuts the stream before record i. With six records there are five
      // places to cut and 32 masks: mask 0 sends one event, mask 4 sends {100, 200, 300} and {600,
      // 700, 800}, and mask 31 sends each record alone.
      for (std::uint32_t mask = 0; mask < (1U << cuts); ++mask) {
        SCOPED_TRACE(std::string(c.name) + (chunkPerEvent ? ", a chunk per event" : "") +
                     ", cut mask " + std::to_string(mask));
        auto node = nodeWithChunk<CoreDemodSample>();
        node->setDetectSampleLoss(true);
        node->setFillMissingSamples(c.fill);
        std::vector<std::uint64_t> event{c.stream[0]};
        // Runs one step past the last record so that the final event is sent too; the checks of i
        // against the size keep that step from reading beyond the stream.
        for (std::size_t i = 1; i <= c.stream.size(); ++i) {
          if (i < c.stream.size() && (mask & (1U << (i - 1))) == 0) {
            event.push_back(c.stream[i]);
            continue;
          }
          // The first event goes into the chunk the node already has; growing before it would
          // leave an empty chunk in front.
          if (chunkPerEvent && !node->lastChunk().samples.empty()) {
            node->growBy(1);
          }
          node->appendData(*putMarked<QVDemodSample>(piece, event));
          if (i < c.stream.size()) {
            event = {c.stream[i]};
          }
        }
        std::vector<std::uint64_t> timestamps;
        std::vector<std::uint64_t> filled;
        bool loss = false;
        bool rateChange = false;
        for (const auto& chunk : node->chunks()) {
          bool fills = false;
          for (const CoreDemodSample& sample : chunk->samples) {
            timestamps.push_back(sample.timestamp);
            if (isFill(sample)) {
              filled.push_back(sample.timestamp);
              fills = true;
            }
          }
          // A gap can lie between two chunks. Whichever chunk receives the fill records has to
          // carry the flag, so that a reader of that chunk alone can see the loss.
          EXPECT_TRUE(!fills || chunk->dataloss) << "a chunk with fill records shows the loss";
          loss = loss || chunk->dataloss;
          rateChange = rateChange || chunk->ratechange;
          EXPECT_FALSE(chunk->invalidtimestamp);
        }
        std::vector<std::uint64_t> expected = c.stream;
        expected.insert(expected.end(), c.filled.begin(), c.filled.end());
        std::sort(expected.begin(), expected.end());
        // The samples are compared in the order they were stored, not sorted first, so a fill
        // record appended after the record that ends its gap would fail here.
        EXPECT_EQ(timestamps, expected);
        EXPECT_EQ(filled, c.filled);
        EXPECT_EQ(loss, c.loss);
        EXPECT_EQ(rateChange, c.rateChange);
        if (HasFailure()) {
          return;  // the first cut that fails says enough
        }
      }
    }
  }

  // A step off the grid that ended an event stays, and the stream goes on
  // from its record.
  auto node = nodeWithChunk<CoreDemodSample>();
  node->setFillMissingSamples(true);
  test::LogCapture log;
  // A path of its own: the warning is throttled per text.
  const std::string path = "/dev1/demods/2/sample";
  // 650 is three and a half spacings after 300, and the event ends before another record can
  // settle what the step means. The record is kept, no fill records are added, and 750 in the next
  // event counts as regular from 650.
  node->appendData(
      *markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, {100, 200, 300, 650}, path));
  node->appendData(*markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, {750, 850}, path));
  EXPECT_EQ(timestampsOf(node->lastChunk()),
            (std::vector<std::uint64_t>{100, 200, 300, 650, 750, 850}));
  EXPECT_TRUE(node->lastChunk().dataloss && node->lastChunk().invalidtimestamp);
  EXPECT_TRUE(log.contains("the stream goes on from its new phase.")) << log.text();
}

// The exception comes after the event has been appended, so a caller who catches it has lost no
// records and must not append the event again. Detection alone adds no fill records, hence the
// plain counts of 6 and 10.
TEST(AppendDataTest, SampleLossThrowsOncePerLoss) {
  auto node = nodeWithChunk<CoreDemodSample>();
  node->setDetectSampleLoss(true);
  node->setThrowOnSampleLoss(true);
  const std::string path = "/DEV1/DEMODS/0/SAMPLE";
  // Gives the text of the exception, or an empty string when the append raised none.
  const auto append = [&](const std::vector<std::uint64_t>& timestamps) {
    return messageOf<ApiSampleLossException>([&] {
      node->appendData(*markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, timestamps, path));
    });
  };
  EXPECT_EQ(append({100, 200, 300}), "");
  // 400 continues the previous event; the loss is the step from 400 to 600, confirmed by 700.
  const std::string loss = append({400, 600, 700});
  EXPECT_NE(loss.find("Sample loss in '" + path + "' detected."), std::string::npos) << loss;
  EXPECT_EQ(node->lastChunk().samples.size(), 6U);
  EXPECT_EQ(append({800, 900}), "");
  // Here the missing record, 1000, lies between two events, so the loss is found against the last
  // timestamp of the event before.
  EXPECT_NE(append({1100, 1200}), "");
  EXPECT_EQ(node->lastChunk().samples.size(), 10U);
}

// When a stream moves to a different phase for good, it must not be reported as a loss, or lose
// records, in every later event. After one report the node takes the new phase as its grid.
TEST(AppendDataTest, AfterAPhaseShiftTheStreamGoesOnFromItsNewGrid) {
  const struct {
    const char* how;
    // The paths differ so that the throttling of equal warnings does not swallow the second case's
    // warning, which is counted below.
    const char* path;
    std::vector<std::uint64_t> shift;
    // How many samples the chunk gains from the shifted event; in both cases this is one fewer
    // than the event has records.
    std::size_t kept;
    // One spacing after the last record of the shifted event, so the following events lie on the
    // new grid: 1050 leads to 1150, and 950 to 1050.
    std::uint64_t next;
  } cases[] = {
      {"inside an event", "/dev1/demods/0/sample", {850, 950, 1050}, 2, 1150},
      {"at the end of an event", "/dev1/demods/1/sample", {900, 950}, 1, 1050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    auto node = nodeWithChunk<CoreDemodSample>();
    node->setFillMissingSamples(true);
    node->setThrowOnSampleLoss(true);
    const auto append = [&](const std::vector<std::uint64_t>& timestamps) {
      return messageOf<ApiSampleLossException>([&] {
        node->appendData(
            *markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, timestamps, c.path));
      });
    };
    test::LogCapture log;
    EXPECT_EQ(append({100, 200, 300}), "");
    // An ordinary gap first: it is filled and reported before the shift, so the shift has to count
    // as a loss of its own.
    EXPECT_NE(append({400, 700, 800}), "");
    const auto& samples = node->lastChunk().samples;
    std::size_t size = samples.size();
    // The report may come with the shifted event or with a later one, so the count runs on through
    // the loop below.
    int throws = append(c.shift).empty() ? 0 : 1;
    EXPECT_EQ(samples.size(), size + c.kept);
    EXPECT_TRUE(node->lastChunk().invalidtimestamp);
    // Sends three regular events of five records on the new grid, for instance from 1150, 1650 and
    // 2150; all five records of each have to be kept, with nothing filled in.
    for (std::uint64_t first = c.next; first < c.next + 1500; first += 500) {
      size = samples.size();
      throws += append({first, first + 100, first + 200, first + 300, first + 400}).empty() ? 0 : 1;
      EXPECT_EQ(samples.size(), size + 5) << first;
    }
    EXPECT_EQ(throws, 1) << "the shift reads as one loss";
    const auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                              return m.find("the stream goes on from its new phase.") !=
                                     std::string::npos;
                            }),
              1)
        << log.text();
  }
}

// The spacing and an undecided step have to survive a change of chunk, or a gap at the boundary
// would go unseen. The flags that report a finding belong to the chunk in which it was made.
TEST(AppendDataTest, DetectionCarriesIntoAnEmptyNextChunkButTheFindingsDoNot) {
  auto node = nodeWithChunk<CoreDemodSample>();
  node->setDetectSampleLoss(true);
  node->appendData(*markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, {100, 200, 300, 600}));
  node->appendData(*markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, {700}));
  // The step from 300 to 600 ended its event undecided; the regular step to 700 makes it a loss.
  EXPECT_TRUE(node->lastChunk().dataloss);
  node->appendData(*markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, {800, 1000}));
  // The step from 800 to 1000 is twice the spacing, but without a following record it could be a
  // gap or a new rate.
  EXPECT_TRUE(node->lastChunk().deviationPending);
  node->growBy(1);
  node->appendData(*markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, {1100}));
  const auto& next = node->lastChunk();
  EXPECT_EQ(next.mindelta, 100U);
  EXPECT_FALSE(next.deviationPending);
  // 1100 settles the step left open in the previous chunk, so the loss is recorded in the new
  // chunk, where it was confirmed.
  EXPECT_TRUE(next.dataloss);
  node->growBy(1);
  // Switches detection off for this chunk alone: the spacing is still handed on, but the loss flag
  // of the chunk before is not.
  node->lastChunk().detectSampleLoss = false;
  node->appendData(*markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, {1200}));
  EXPECT_EQ(node->lastChunk().mindelta, 100U);
  EXPECT_FALSE(node->lastChunk().dataloss);
}

// A scalar node may hold values that change at irregular times, where a long step means nothing.
// Without the equisampled flag both settings are therefore ignored for it.
TEST(AppendDataTest, TheEquisampledFlagChoosesDetectionForScalars) {
  auto plain = nodeWithChunk<CoreDouble>();
  plain->setFillMissingSamples(true);
  plain->setDetectSampleLoss(true);
  plain->lastChunk().mindelta = 100;
  plain->lastChunk().dataloss = true;
  const auto gap = markedEvent<QVDoubleDataTS>(QV_VALUE_TYPE_DOUBLE_DATA_TS, {100, 400, 50});
  plain->appendData(*gap);
  EXPECT_EQ(timestampsOf(plain->lastChunk()), (std::vector<std::uint64_t>{100, 400, 50}));
  // The time follows the last record appended, 50, and not the largest timestamp, 400.
  EXPECT_EQ(plain->lastChunk().continuousTime, 50U);
  EXPECT_FALSE(plain->lossDetector().hasLastTimestamp);

  // Demodulator samples ignore the flag.
  auto demod = nodeWithChunk<CoreDemodSample>();
  demod->setDetectSampleLoss(true);
  demod->appendData(*markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, {100, 200}));
  EXPECT_EQ(demod->lossDetector().lastTimestamp, 200U);
}

TEST(AppendDataTest, PlainValuesAndEmptyEvents) {
  auto node = std::make_shared<qvData<CoreDouble>>(false);
  EventBuilder empty(QV_VALUE_TYPE_DOUBLE_DATA, "/DEV1/Level");
  // An event without values still sets the path, in lower case, and for this type it needs no
  // chunk.
  node->appendData(*empty);
  EXPECT_EQ(node->path(), "/dev1/level");
  EXPECT_TRUE(node->empty());

  node->ensureChunkCount(1);
  node->lastChunk().continuousTime = 5;
  EventBuilder values(QV_VALUE_TYPE_DOUBLE_DATA, "/dev1/level");
  values.put(0, 1.5).put(1, 2.5);
  node->appendData(*values);
  ASSERT_EQ(node->lastChunk().samples.size(), 2U);
  EXPECT_EQ(node->lastChunk().samples[0].timestamp, 0U);
  EXPECT_EQ(node->lastSample().timestamp, 0U);
  EXPECT_EQ(node->lastSample().value, 2.5);
  // Plain values carry no timestamp: their samples get 0, and the chunk's time is left at the 5
  // set above.
  EXPECT_EQ(node->lastChunk().continuousTime, 5U);

  auto integers = nodeWithChunk<CoreInteger>();
  EventBuilder plainIntegers(QV_VALUE_TYPE_INTEGER_DATA);
  plainIntegers.put(0, std::int64_t{-7});
  integers->appendData(*plainIntegers);
  EXPECT_EQ(integers->lastSample().value, -7);

  auto tree = std::make_shared<qvData<CoreTreeChange>>(false);
  EventBuilder noChanges(QV_VALUE_TYPE_TREE_CHANGE_DATA_OLD);
  // Unlike the empty double event above, a tree change event needs a chunk even when it brings no
  // changes.
  EXPECT_EQ(messageOf<QVAPIException>([&] { tree->appendData(*noChanges); }), kNoChunk);
  tree->ensureChunkCount(1);
  tree->appendData(*noChanges);
  tree->appendData(*noChanges);
  // Events of the old type have no time of their own, so each of the two advances the chunk's time
  // by one; the stamped type below sets it to its timestamp.
  EXPECT_EQ(tree->lastChunk().continuousTime, 2U);
  EventBuilder stampedChanges(QV_VALUE_TYPE_TREE_CHANGE_DATA);
  stampedChanges.put(0, QVTreeChangeTS{77, 1, "/dev1/added"});
  tree->appendData(*stampedChanges);
  EXPECT_EQ(tree->lastSample().name, "/dev1/added");
  EXPECT_EQ(tree->lastChunk().continuousTime, 77U);
}

TEST(AppendDataTest, OneValueEvents) {
  auto text = nodeWithChunk<CoreString>();
  EventBuilder stamped(QV_VALUE_TYPE_BYTE_ARRAY_TS);
  const QVByteArrayTS head{42, 3};
  // The text starts at byte 12, after the eight bytes of timestamp and four of length. The length
  // of 3 decides how much is read, and the count of 5 does not lead to more than one sample.
  stamped.putBytes(0, &head, offsetof(QVByteArrayTS, bytes)).putBytes(12, "abc", 3).count(5);
  text->appendData(*stamped);
  ASSERT_EQ(text->lastChunk().samples.size(), 1U);
  EXPECT_EQ(text->lastSample().value, "abc");
  EXPECT_EQ(text->lastChunk().continuousTime, 42U);

  auto bytes = nodeWithChunk<std::string>();
  EventBuilder plain(QV_VALUE_TYPE_BYTE_ARRAY);
  const std::uint32_t length = 2;
  plain.putBytes(0, &length, 4).putBytes(4, "xy", 2).count(2);
  bytes->appendData(*plain);
  EXPECT_EQ(bytes->lastChunk().samples, std::vector<std::string>{"xy"});
  EXPECT_EQ(bytes->lastSample(), "xy");
  EXPECT_EQ(bytes->lastChunk().continuousTime, 0U);

  // The length field itself takes up part of the data area, so a length equal to the whole area
  // cannot fit. The refusal has to name the length and the path, and leave the samples as they
  // were.
  const std::uint32_t tooLong = QV_EVENT_DATA_SIZE;
  plain.putBytes(0, &tooLong, 4);
  const std::string refusal = messageOf<QVAPIException>([&] { bytes->appendData(*plain); });
  EXPECT_NE(refusal.find("'" + std::to_string(tooLong) + "'"), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("Event path '/dev1/demods/0/sample'"), std::string::npos) << refusal;
  EXPECT_EQ(bytes->lastChunk().samples.size(), 1U);

  auto pwa = nodeWithChunk<CorePwaWave>();
  EventBuilder wave(QV_VALUE_TYPE_PWA_WAVE);
  // The first two fields differ, 64 and 65, to show that the first of them becomes the time of
  // both the sample and the chunk.
  wave.put(0, QVPwaWave{64, 65, 0, 0, 1, 0, 1e3, 0, 0, 0, 0, 0});
  pwa->appendData(*wave);
  EXPECT_EQ(pwa->lastSample().timestamp, 64U);
  EXPECT_EQ(pwa->lastChunk().continuousTime, 64U);

  auto replies = nodeWithChunk<CoreAsyncReply>();
  replies->lastChunk().continuousTime = 100;
  test::LogCapture log;
  // Both replies are older than the chunk's time of 100 and the second is older than the first.
  // They are kept all the same, the time goes back to 50, and a single message is logged for the
  // two steps.
  replies->appendData(*test::stampedEvent<QVAsyncReply>(QV_VALUE_TYPE_ASYNC_REPLY, {90, 50}));
  EXPECT_EQ(replies->lastChunk().continuousTime, 50U);
  EXPECT_EQ(replies->lastChunk().samples.size(), 2U);
  EXPECT_EQ(log.messages().size(), 1U);
}

TEST(AppendDataTest, ScopeEvents) {
  auto scope = std::make_shared<qvData<CoreScopeWave>>(true);
  EventBuilder empty(QV_VALUE_TYPE_SCOPE_WAVE_EX, "/dev1/scopes/0/wave");
  EXPECT_EQ(messageOf<QVAPIException>([&] { scope->appendData(*empty); }), kNoChunk);
  scope->ensureChunkCount(1);
  scope->appendData(*empty);
  // An empty scope event adds no sample, but it makes the chunk reserve room for at least 100
  // waves.
  EXPECT_GE(scope->lastChunk().samples.capacity(), 100U);
  EXPECT_TRUE(scope->lastChunk().samples.empty());

  QVScopeWave head{};
  head.timestamp = 5000;
  head.dt = 1e-3;
  head.channelenable[0] = 1;
  head.samplecount = 2;
  const std::int16_t samples[] = {7, -7};
  EventBuilder shot(QV_VALUE_TYPE_SCOPE_WAVE_EX, "/dev1/scopes/0/wave");
  // The sample values follow directly after the header. The count is set by hand to one wave, as
  // the data was written as bytes.
  shot.putBytes(0, &head, sizeof(head)).putBytes(sizeof(head), samples, sizeof(samples)).count(1);
  scope->appendData(*shot);
  ASSERT_EQ(scope->lastChunk().samples.size(), 1U);
  const CoreScopeWave& wave = scope->lastChunk().samples.back();
  EXPECT_EQ(wave.int16Samples.size(), 2U);
  EXPECT_EQ(wave.int16View, nullptr);
  EXPECT_EQ(wave.timeBase, scope->timeBase());
  EXPECT_EQ(scope->lastChunk().continuousTime, 5000U);
  // Scope waves are not copied to the node's last sample, which stays at its default; vectors
  // behave the same way further down.
  EXPECT_EQ(scope->lastSample().timestamp, 0U);

  shot.valueType(QV_VALUE_TYPE_DOUBLE_DATA);
  // Changes the spelling of the path as well, to show that a refused event leaves the node's path
  // and samples untouched.
  shot.event().path[1] = 'D';
  EXPECT_EQ(messageOf<Exception>([&] { scope->appendData(*shot); }),
            "Attempt to append non-scope event to scope data");
  EXPECT_EQ(scope->path(), "/dev1/scopes/0/wave");
  EXPECT_EQ(scope->lastChunk().samples.size(), 1U);
}

// Writes vector block `index` of an event: `elements` uint32 values counting
// up from `first`, at element `offset` of a transfer of `total`.
void putBlock(EventBuilder& builder, std::size_t index, std::uint32_t sequence,
              std::uint32_t blockNumber, std::uint64_t offset, std::uint32_t elements,
              std::uint64_t total, std::uint64_t timestamp,
              std::uint8_t type = QV_VECTOR_ELEMENT_TYPE_UINT32) {
  QVVectorData head{};
  head.timestamp = timestamp;
  head.sequenceNumber = sequence;
  head.blockNumber = blockNumber;
  head.totalElements = total;
  head.blockOffset = offset;
  head.blockElements = elements;
  head.vectorElementType = type;
  // The header goes in before the values, because putting the whole record afterwards would
  // overwrite them with its zeroed data field.
  builder.put(index, head);
  for (std::uint32_t i = 0; i < elements; ++i) {
    // Each value equals its element's position in the whole transfer, so a block assembled at the
    // wrong place shows up in the values.
    const std::uint32_t value = static_cast<std::uint32_t>(offset) + i;
    builder.putBytes(index * sizeof(QVVectorData) + offsetof(QVVectorData, data) + 4 * i, &value,
                     4);
  }
}

std::vector<std::uint32_t> valuesOf(const CoreVectorData& record) {
  std::vector<std::uint32_t> values(record.data->size() / 4);
  std::memcpy(values.data(), record.data->data(), record.data->size());
  return values;
}

TEST(AppendDataTest, VectorTransfersAcrossEvents) {
  auto node = std::make_shared<qvData<CoreVectorData>>(true);
  EventBuilder first(QV_VALUE_TYPE_VECTOR_DATA, "/dev1/vector");
  putBlock(first, 0, 1, 0, 0, 2, 3, 500);
  node->appendData(*first);
  // Two of three elements have arrived. An unfinished transfer is kept aside and does not show in
  // the node.
  EXPECT_TRUE(node->empty());

  // One event ends the first vector and carries a whole second one.
  EventBuilder second(QV_VALUE_TYPE_VECTOR_DATA, "/dev1/vector");
  putBlock(second, 0, 1, 1, 2, 1, 3, 501);
  putBlock(second, 1, 2, 0, 0, 1, 1, 600);
  node->appendData(*second);
  ASSERT_EQ(node->chunkCount(), 1U);
  const auto& samples = node->lastChunk().samples;
  ASSERT_EQ(samples.size(), 2U);
  // The finished vector has the timestamp of its first block, 500, and not the 501 of the block
  // that completed it.
  EXPECT_EQ(samples[0].timestamp, 500U);
  EXPECT_EQ(valuesOf(samples[0]), (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(valuesOf(samples[1]), std::vector<std::uint32_t>{0});
  EXPECT_EQ(node->lastChunk().continuousTime, 600U);
  EXPECT_EQ(node->lastSample().timestamp, 0U);
  EXPECT_TRUE(node->lastSample().data->empty());

  // A record handed out, and kept as the last sample the way clearing the
  // last buffer keeps it, is not written by the next transfer.
  const CoreVectorData handedOut = samples[1];
  node->lastSample() = handedOut;
  EventBuilder third(QV_VALUE_TYPE_VECTOR_DATA, "/dev1/vector");
  putBlock(third, 0, 3, 0, 0, 2, 2, 700);
  node->appendData(*third);
  EXPECT_EQ(valuesOf(handedOut), std::vector<std::uint32_t>{0});
  EXPECT_EQ(valuesOf(node->lastChunk().samples.back()), (std::vector<std::uint32_t>{0, 1}));

  // A block that reaches past the data area refuses the whole event.
  EventBuilder bad(QV_VALUE_TYPE_VECTOR_DATA, "/dev1/vector");
  putBlock(bad, 0, 4, 0, 0, 1, 1, 800);
  QVVectorData huge{};
  // This many elements of four bytes come to about 16 GiB. The block before it is valid and
  // complete, yet it must not be appended either, so the sizes have to be checked ahead of the
  // first change.
  huge.blockElements = 0xFFFFFFFF;
  huge.vectorElementType = QV_VECTOR_ELEMENT_TYPE_UINT32;
  bad.put(1, huge);
  EXPECT_THROW(node->appendData(*bad), QVAPIException);
  EXPECT_EQ(node->lastChunk().samples.size(), 3U);
}

TEST(AppendDataTest, WaveformVectorsAreConvertedWhenValid) {
  auto node = std::make_shared<qvData<WmbWaveformVectorData>>(true);
  EventBuilder wave(QV_VALUE_TYPE_WMB_WAVEFORM_VECTOR, "/dev1/awgs/0/waveform");
  putBlock(wave, 0, 1, 0, 0, 2, 2, 900);
  putBlock(wave, 1, 2, 0, 0, 2, 2, 0);
  node->appendData(*wave);
  const auto& samples = node->lastChunk().samples;
  ASSERT_EQ(samples.size(), 2U);
  EXPECT_EQ(samples[0].elementType, QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
  // The two integers 0 and 1 become the real and imaginary part of one complex value, each divided
  // by 131071.
  EXPECT_EQ(samples[0].complexSamples().first[0], std::complex<double>(0.0, 1.0 / 131071.0));
  // A vector without a timestamp is not valid and stays as received.
  EXPECT_EQ(samples[1].elementType, QV_VECTOR_ELEMENT_TYPE_UINT32);
}

TEST(AppendDataTest, PathsAndCounts) {
  auto node = nodeWithChunk<CoreDemodSample>();
  node->setPath("/dev1/demods/0/sample");
  // Paths are compared without regard to case, so the upper-case event is accepted and the node
  // keeps its lower-case path.
  node->appendData(*markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, {1}, "/DEV1/DEMODS/0/SAMPLE"));
  EXPECT_EQ(node->path(), "/dev1/demods/0/sample");
  EXPECT_EQ(messageOf<Exception>([&] {
              node->appendData(
                  *markedEvent<QVDemodSample>(QV_VALUE_TYPE_DEMOD_SAMPLE, {2}, "/dev1/demods/1/sample"));
            }),
            "Attempting to append data from node `/dev1/demods/1/sample' to node "
            "'/dev1/demods/0/sample'.");

  EventBuilder oversized(QV_VALUE_TYPE_DEMOD_SAMPLE);
  // Sets the count alone, to one more than the 65536 records of 64 bytes that fit; the event has
  // to be refused on its count before any record is read.
  oversized.count(QV_EVENT_DATA_SIZE / sizeof(QVDemodSample) + 1);
  EXPECT_EQ(messageOf<QVAPIException>([&] { node->appendData(*oversized); }),
            "Value count '65537' of the event from '/dev1/demods/0/sample' exceeds the 65536 "
            "values of 64 bytes that its data area holds.");
  EXPECT_EQ(node->lastChunk().samples.size(), 1U);

  // A path that fills its field without a NUL is read to the field's end.
  EventBuilder unterminated(QV_VALUE_TYPE_DEMOD_SAMPLE);
  std::memset(unterminated.event().path, 'a', sizeof(unterminated.event().path));
  auto other = nodeWithChunk<CoreDemodSample>();
  other->appendData(*unterminated);
  EXPECT_EQ(other->path(), std::string(QV_EVENT_PATH_SIZE, 'a'));

  // Module results take nothing, not even the path.
  auto sweep = std::make_shared<qvData<CoreSweeperWave>>(true);
  // The same oversized event that was refused above passes without an exception here, since this
  // node type ignores events before looking at their count.
  sweep->appendData(*oversized);
  EXPECT_EQ(sweep->path(), "");
  EXPECT_EQ(messageOf<Exception>([] { QvNodeNone().appendData(QVEvent()); }),
            "Cannot assign data to QvNode.");
}

}  // namespace
}  // namespace qvn
