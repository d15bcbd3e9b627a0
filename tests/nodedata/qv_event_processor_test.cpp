/*
 * Tests how raw events become node data and, in one test, how that data ends up in a node tree.
 * createQvEventProcessor picks a processor from the value type. Its process() is then fed event by
 * event and returns null until a transfer is complete. The fake session supplies the time base,
 * maximum rate and device type for the conversion and records which paths and devices were asked
 * for. KindRecorder visits the result, and its slot and records are what the tests compare.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/converter_to_qv_node.hpp"
#include "nodedata/fake_session.hpp"
#include "nodedata/missing_sample_handler.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/poll_flags.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/qv_event_processor.hpp"
#include "nodedata/vector_event.hpp"
#include "paths/device_type.hpp"

namespace qvn {
namespace {

using test::BlockShape;
using test::bytesOf;
using test::vectorEvent;

// Which kind of NodeData was visited (the visitor slot) and its records.
class KindRecorder : public NodeDataVisitor {
 public:
  void visit(std::vector<WmbDemodulatorVectorData>& d) override { take(0, d, wmbDemod); }
  void visit(std::vector<WmbScopeVectorData>& d) override { take(1, d, wmbScope); }
  void visit(std::vector<WmbResultLoggerVectorData>& d) override { take(2, d, wmbLogger); }
  void visit(std::vector<WmbWaveformVectorData>& d) override { take(3, d, wmbWaveform); }
  void visit(std::vector<CoreVectorData>& d) override { take(4, d, vectors); }
  void visit(std::vector<CoreDemodSample>& d) override { take(5, d, samples); }
  void visit(const QVEvent&) override { slot = 6; }

  // This numbering belongs to the tests here and differs from the slots of the node visitor: 4
  // stands for plain vectors, 5 for demodulator samples and 6 for an event passed on as it is.
  int slot = -1;
  std::vector<WmbDemodulatorVectorData> wmbDemod;
  std::vector<WmbScopeVectorData> wmbScope;
  std::vector<WmbResultLoggerVectorData> wmbLogger;
  std::vector<WmbWaveformVectorData> wmbWaveform;
  std::vector<CoreVectorData> vectors;
  std::vector<CoreDemodSample> samples;

 private:
  template <class T>
  void take(int s, std::vector<T>& data, std::vector<T>& into) {
    slot = s;
    // The records are copied because callers often visit a temporary NodeData that is gone after
    // the statement, while the returned recorder is read later.
    into = data;
  }
};

KindRecorder visitKind(NodeData& data) {
  KindRecorder recorder;
  data.accept(recorder);
  return recorder;
}

const std::string kWavePath = "/dev8/demods/0/wave";

// A single-block WMB demodulator transfer: header of version 0.1 and two
// int64 pairs, (3, 4) and (-2, 6).
test::EventBuilder demodulatorVectorEvent(std::uint64_t timestamp, std::uint32_t dt,
                                          std::uint32_t major = 0) {
  BlockShape block;
  block.payload = test::demodulatorHeader(timestamp, dt, 0.5);
  // The pairs follow the header in the same payload. With the header's scaling of 0.5 they read as
  // (1.5, 2) and (-1, 3), the values expected where samples are checked.
  const std::vector<std::uint8_t> pairs = bytesOf<std::int64_t>({3, 4, -2, 6});
  block.payload.insert(block.payload.end(), pairs.begin(), pairs.end());
  block.type = QV_VECTOR_ELEMENT_TYPE_UINT64;
  block.headerWords = 12;
  block.headerMinor = 1;
  // A major version other than the default 0 gives a header that the processor refuses, which one
  // test uses to make a transfer fail.
  block.headerMajor = major;
  return vectorEvent(QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR, "/DEV8/DEMODS/0/WAVE", {block});
}

test::EventBuilder plainVectorEvent(std::uint32_t valueType,
                                    const std::vector<std::uint32_t>& values,
                                    std::uint32_t sequence = 1) {
  // A single block makes a whole transfer, so one call of process() is enough to get data back. A
  // second transfer for the same processor is given another sequence number.
  BlockShape block;
  block.payload = bytesOf(values);
  block.sequence = sequence;
  return vectorEvent(valueType, kWavePath, {block});
}

class QvEventProcessorTest : public ::testing::Test {
 protected:
  QvEventProcessorTest() {
    // Time base and rate together fix the length of a sample: 60e6 ticks per second at 1e6 samples
    // per second make 60 ticks.
    session.timeBases[kWavePath] = 1.0 / 60e6;
    session.maxRates[kWavePath] = 1e6;
    session.deviceTypes["dev8"] = makeDeviceType("WMBLI", "");
  }

  std::unique_ptr<NodeData> processOnce(std::uint32_t valueType, bool asDemodSamples,
                                        const QVEvent& event) {
    // The processor is a temporary and is destroyed before the caller sees the result, so the
    // returned data has to stand without it.
    return createQvEventProcessor(kWavePath, valueType, asDemodSamples, session)->process(event);
  }

  test::FakeSession session;
};

test::EventBuilder doublesEvent() {
  test::EventBuilder doubles(QV_VALUE_TYPE_DOUBLE_DATA, "/DEV8/DEMODS/0/WAVE");
  doubles.put(0, 1.5);
  return doubles;
}

TEST_F(QvEventProcessorTest, TheFirstValueTypeChoosesTheProcessor) {
  using Make = std::function<test::EventBuilder()>;
  const auto plain = [](std::uint32_t valueType) -> Make {
    // The value type is captured by copy, since the parameter of the outer function no longer
    // exists when the inner one is called.
    return [valueType] { return plainVectorEvent(valueType, {1, 2}); };
  };
  const Make demod = [] { return demodulatorVectorEvent(100, 2); };
  struct Case {
    std::string what;
    std::uint32_t valueType;
    bool asDemodSamples;
    Make event;
    int slot;
  };
  // Types without a processor of their own, such as doubles or 999, hand the event on unchanged.
  // The third case feeds a vector event to a processor made for doubles and still gets the event
  // itself, so the choice is not made again per event. The flag for demodulator samples matters
  // for demodulator vectors and changes nothing for doubles.
  const std::vector<Case> cases = {
      {"doubles", QV_VALUE_TYPE_DOUBLE_DATA, true, doublesEvent, 6},
      {"unknown type", 999, false, doublesEvent, 6},
      {"fixed by the first type", QV_VALUE_TYPE_DOUBLE_DATA, false,
       plain(QV_VALUE_TYPE_VECTOR_DATA), 6},
      {"vectors", QV_VALUE_TYPE_VECTOR_DATA, false, plain(QV_VALUE_TYPE_VECTOR_DATA), 4},
      {"waveforms", QV_VALUE_TYPE_WMB_WAVEFORM_VECTOR, false,
       plain(QV_VALUE_TYPE_WMB_WAVEFORM_VECTOR), 3},
      {"result logger", QV_VALUE_TYPE_WMB_RESULT_LOGGER_VECTOR, false,
       plain(QV_VALUE_TYPE_WMB_RESULT_LOGGER_VECTOR), 2},
      {"scope", QV_VALUE_TYPE_WMB_SCOPE_VECTOR, false, plain(QV_VALUE_TYPE_WMB_SCOPE_VECTOR), 1},
      {"demodulator vectors", QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR, false, demod, 0},
      {"demodulator samples", QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR, true, demod, 5},
  };
  for (const Case& c : cases) {
    // Held in a variable so that the event outlives the data, which in the first three cases
    // passes an event to the visitor.
    const test::EventBuilder event = c.event();
    const std::unique_ptr<NodeData> data = processOnce(c.valueType, c.asDemodSamples, *event);
    ASSERT_NE(data, nullptr) << c.what;
    // Some events spell the path in capitals. The data must carry the path given when the
    // processor was created.
    EXPECT_EQ(data->path(), kWavePath) << c.what;
    EXPECT_EQ(visitKind(*data).slot, c.slot) << c.what;
  }
  EXPECT_TRUE(session.deviceIds.empty()) << "a real scope shot needs no device type";
}

TEST_F(QvEventProcessorTest, RecordsAreDecodedAndConverted) {
  // Two 32-bit words make one complex sample, real part first. 131071, which is 2^17 - 1, becomes
  // 1.0, and 0 stays 0.
  KindRecorder waveform = visitKind(*processOnce(
      QV_VALUE_TYPE_WMB_WAVEFORM_VECTOR, false,
      *plainVectorEvent(QV_VALUE_TYPE_WMB_WAVEFORM_VECTOR, {131071, 0})));
  ASSERT_EQ(waveform.wmbWaveform.size(), 1U);
  const auto waveformSamples = waveform.wmbWaveform[0].complexSamples();
  ASSERT_EQ(waveformSamples.second, 1U);
  EXPECT_EQ(waveformSamples.first[0], std::complex<double>(1.0, 0.0));

  KindRecorder demod = visitKind(*processOnce(QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR, false,
                                              *demodulatorVectorEvent(100, 2)));
  ASSERT_EQ(demod.wmbDemod.size(), 1U);
  EXPECT_EQ(demod.wmbDemod[0].properties().dt, 120U) << "2 samples at 1e6/s in 60 MHz ticks";
  EXPECT_TRUE(demod.wmbDemod[0].properties().rateApplied);
  // One entry in each list means that the session was asked once for the time base and once for
  // the rate, both for the demodulator record. The waveform before it needed neither.
  EXPECT_EQ(session.timeBasePaths, std::vector<std::string>{kWavePath});
  EXPECT_EQ(session.ratePaths, std::vector<std::string>{kWavePath});
}

TEST_F(QvEventProcessorTest, ComplexScopeShotsAskForTheDeviceType) {
  // The 48 bytes match the 12 header words of 4 bytes declared below and start out as zero. Only
  // the two fields this test depends on are filled in.
  std::vector<std::uint8_t> header(48);
  const std::uint32_t complexSamples = 1U << 16;
  const double scaling = 0.5;
  // Bit 16 of the word at byte 12 marks the samples as complex, and the scaling is the double that
  // follows at byte 16.
  std::memcpy(header.data() + 12, &complexSamples, 4);
  std::memcpy(header.data() + 16, &scaling, 8);
  BlockShape block;
  block.payload = header;
  // Two complex samples, (2, 3) and (-4, 5). Scaled by 0.5 their real parts are 1 and -2, and the
  // imaginary parts are dropped for this device type.
  const std::vector<std::uint8_t> values = bytesOf<std::int32_t>({2, 3, -4, 5});
  block.payload.insert(block.payload.end(), values.begin(), values.end());
  block.headerWords = 12;
  block.headerMinor = 1;
  const KindRecorder scope = visitKind(*processOnce(
      QV_VALUE_TYPE_WMB_SCOPE_VECTOR, false,
      *vectorEvent(QV_VALUE_TYPE_WMB_SCOPE_VECTOR, "/dev8/scopes/0/wave", {block})));
  EXPECT_EQ(session.deviceIds, std::vector<std::string>{"dev8"});
  ASSERT_EQ(scope.wmbScope.size(), 1U);
  const CoreVectorData& shot = scope.wmbScope[0];
  ASSERT_EQ(shot.elementType, QV_VECTOR_ELEMENT_TYPE_DOUBLE);
  std::vector<double> real(2);
  // Two doubles take 16 bytes. The size has to be confirmed before the copy below, which would
  // otherwise read past a shorter buffer.
  ASSERT_EQ(shot.data->size(), 16U);
  std::memcpy(real.data(), shot.data->data(), 16);
  EXPECT_EQ(real, (std::vector<double>{1.0, -2.0})) << "the lock-in model keeps real parts";
}

TEST_F(QvEventProcessorTest, DemodulatorVectorsAsSamples) {
  const KindRecorder kind = visitKind(*processOnce(QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR, true,
                                                   *demodulatorVectorEvent(100, 2)));
  ASSERT_EQ(kind.samples.size(), 2U);
  EXPECT_EQ(kind.samples[0].timestamp, 100U);
  // The second sample lies one converted step after the first: 100 + 120 = 220.
  EXPECT_EQ(kind.samples[1].timestamp, 220U);
  EXPECT_EQ(kind.samples[0].x, 1.5);
  EXPECT_EQ(kind.samples[0].y, 2.0);
  EXPECT_EQ(kind.samples[1].x, -1.0);
  EXPECT_EQ(kind.samples[1].y, 3.0);
  // The vector carries only x and y. Fields it cannot fill are NaN where they are floating point,
  // and the digital bits are 0.
  EXPECT_TRUE(std::isnan(kind.samples[1].frequency));
  EXPECT_EQ(kind.samples[1].dio, 0U);
}

TEST_F(QvEventProcessorTest, TransfersCompleteAcrossEventsFromTheFirstBlockOfEach) {
  auto processor = createQvEventProcessor(kWavePath, QV_VALUE_TYPE_VECTOR_DATA, false, session);
  BlockShape first;
  first.payload = bytesOf<std::uint32_t>({11});
  first.total = 2;
  // Starts as a copy of the first block so that both belong to the same transfer of two elements.
  // Only the payload, the block number and the offset differ.
  BlockShape second = first;
  second.payload = bytesOf<std::uint32_t>({22});
  second.blockNumber = 1;
  second.offset = 1;
  // The event holds both blocks, yet the transfer stays incomplete because the second one is not
  // read. It has to arrive again as the first block of the next event.
  EXPECT_EQ(processor->process(*vectorEvent(QV_VALUE_TYPE_VECTOR_DATA, kWavePath, {first, second})),
            nullptr)
      << "an event feeds its first block only";
  const std::unique_ptr<NodeData> done =
      processor->process(*vectorEvent(QV_VALUE_TYPE_VECTOR_DATA, kWavePath, {second}));
  ASSERT_NE(done, nullptr);
  const std::vector<CoreVectorData> vectors = visitKind(*done).vectors;
  ASSERT_EQ(vectors.size(), 1U);
  EXPECT_EQ(*vectors[0].data, bytesOf<std::uint32_t>({11, 22}));

  // A new sequence number starts a new transfer on the same processor. The records kept from the
  // first one share its buffer, so the last check would fail if the processor reused that memory.
  const std::unique_ptr<NodeData> next =
      processor->process(*plainVectorEvent(QV_VALUE_TYPE_VECTOR_DATA, {33}, 2));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*visitKind(*next).vectors[0].data, bytesOf<std::uint32_t>({33}));
  EXPECT_EQ(*vectors[0].data, bytesOf<std::uint32_t>({11, 22})) << "handed out, never rewritten";
}

TEST_F(QvEventProcessorTest, AnUnsupportedHeaderFailsOneTransferOnly) {
  auto processor =
      createQvEventProcessor(kWavePath, QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR, false, session);
  // Major version 1 is refused with an exception. The same processor must then decode the next
  // event as if the failed transfer had not taken place.
  EXPECT_THROW(processor->process(*demodulatorVectorEvent(100, 2, 1)), QVVersionException);
  const std::unique_ptr<NodeData> next = processor->process(*demodulatorVectorEvent(300, 2));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(visitKind(*next).wmbDemod[0].properties().timestamp, 300U);
}

// The road of a poll into a node tree: processor, missing-sample handling,
// then a new node or an append to the node of the path.
TEST_F(QvEventProcessorTest, PollsIntoANodeCarryALossFoundAcrossPolls) {
  auto processor =
      createQvEventProcessor(kWavePath, QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR, false, session);
  // Lives across the polls because a loss between two polls shows only when the start of one is
  // compared with the end of the one before.
  detail::MissingSampleHandler handler;
  const auto poll = [&](std::uint64_t timestamp, QvNode* node) {
    const std::unique_ptr<NodeData> data =
        processor->process(*demodulatorVectorEvent(timestamp, 2));
    // The handler has to run before the conversion, since the converter is given the status it
    // returns and takes the loss flags from there.
    const ChunkStatus& status = handler.process(*data, pollflags::DETECT);
    ConverterToQvNode converter(session, pollflags::DETECT, 6, status);
    if (node == nullptr) {
      return converter.convert(*data);
    }
    converter.append(*data, *node);
    // The return type of the lambda is deduced, so this path must return the same pointer type as
    // the conversion above, here empty because the data went into the existing node.
    return std::unique_ptr<QvNode>();
  };
  const std::unique_ptr<QvNode> node = poll(100, nullptr);
  auto& typed = dynamic_cast<qvData<WmbDemodulatorVectorData>&>(*node);
  EXPECT_FALSE(typed.lastChunk().dataloss);
  poll(340, node.get());  // the samples of 100 and 220 continue at 340
  EXPECT_FALSE(typed.lastChunk().dataloss);
  EXPECT_EQ(typed.lastChunk().mindelta, 120U);
  // The poll at 340 covers samples at 340 and 460, so 580 would come next. Starting at 1000 leaves
  // a gap, which sets both loss flags on the chunk. The three records are one per poll.
  poll(1000, node.get());
  EXPECT_EQ(typed.lastChunk().samples.size(), 3U);
  EXPECT_TRUE(typed.lastChunk().dataloss && typed.lastChunk().blockloss);
  // The samples at 1000 and 1120 continue at 1240, so this poll adds no gap. The new node still
  // reports the loss, because the handler keeps its flags from one poll to the next.
  const std::unique_ptr<QvNode> later = poll(1240, nullptr);  // whole, flags kept
  EXPECT_TRUE(dynamic_cast<qvData<WmbDemodulatorVectorData>&>(*later).lastChunk().dataloss);
}

WmbDemodulatorVectorData demodRecord(std::uint64_t timestamp, std::uint64_t dt,
                                     const std::vector<std::int64_t>& pairs) {
  WmbDemodulatorVectorData record;
  record.properties().timestamp = timestamp;
  record.properties().dt = dt;
  record.properties().scaling = 2.0;
  // The buffer holds only the pairs. Timestamp, step and scaling sit in the properties, as they
  // would after decoding.
  record.data = std::make_shared<CoreVectorData::Buffer>(bytesOf(pairs));
  return record;
}

TEST(ToDemodSamplesTest, SamplesOfSeveralRecordsInOrder) {
  // The first record gives three samples and the second two. Each record counts from its own
  // timestamp with its own step, so the fifth sample is at 5000 + 7.
  const std::vector<CoreDemodSample> samples = toDemodSamples(
      {demodRecord(1000, 10, {1, 2, 3, 4, 5, 6}), demodRecord(5000, 7, {-1, -2, 7, 8})});
  ASSERT_EQ(samples.size(), 5U);
  const std::vector<std::uint64_t> timestamps = {1000, 1010, 1020, 5000, 5007};
  for (std::size_t i = 0; i < samples.size(); ++i) {
    EXPECT_EQ(samples[i].timestamp, timestamps[i]) << i;
  }
  // The third sample is the pair (5, 6), and with a scaling of 2 its x is 10. The fourth is (-1,
  // -2), which makes its y -4.
  EXPECT_EQ(samples[2].x, 10.0);
  EXPECT_EQ(samples[3].y, -4.0);
  EXPECT_TRUE(std::isnan(samples[4].auxin0));
}

}  // namespace
}  // namespace qvn
