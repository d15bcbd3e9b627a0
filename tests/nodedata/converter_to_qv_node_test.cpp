/*
 * Checks how received data become nodes and how later data are appended to a node that exists. The
 * converter works with a session that supplies time bases, with poll flags and with a chunk
 * status. Data holders give up their sample vector and the chunk takes the status, while events
 * write themselves into the node and follow the poll flags instead. The fake session answers from
 * a map of paths, which the fixture fills.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/converter_to_qv_node.hpp"
#include "nodedata/event_builder.hpp"
#include "nodedata/fake_session.hpp"
#include "nodedata/node_test_support.hpp"
#include "nodedata/poll_flags.hpp"
#include "nodedata/qv_data.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

class ConverterToQvNodeTest : public ::testing::Test {
 protected:
  ConverterToQvNodeTest() {
    session.timeBases = {{"/dev8/demods/0/sample", 1.0 / 60e6},
                         {"/dev8/pids/0/stream/value", 1.0},
                         {"/dev8/pids/0/stream/value/avg", 1.0},
                         {"/dev8/boxcars/1/sample", 1.0},
                         {"/dev8/boxcars/0/samples", 1.0},
                         {"/dev8/x", 1.0}};
    status.detectSampleLoss = true;
    // The numbers given to mindelta, trigger and continuousTime differ, so a mix-up between them
    // shows in expectStatus.
    status.mindelta = 100;
    status.dataloss = true;
    status.trigger = 3;
    status.continuousTime = 1234;
  }

  std::unique_ptr<QvNode> convert(NodeData& data,
                                  std::int32_t flags = pollflags::DETECT | pollflags::THROW) {
    return ConverterToQvNode(session, flags, 6, status).convert(data);
  }

  test::FakeSession session;
  ChunkStatus status;
};

CoreDemodSample demodAt(std::uint64_t timestamp, double x) {
  CoreDemodSample s;
  s.timestamp = timestamp;
  s.x = x;
  return s;
}

// Compares field by field, so that a failure names the field. A chunk can be passed directly as
// the actual status.
void expectStatus(const ChunkStatus& actual, const ChunkStatus& expected) {
  EXPECT_EQ(actual.detectSampleLoss, expected.detectSampleLoss);
  EXPECT_EQ(actual.fillMissingSamples, expected.fillMissingSamples);
  EXPECT_EQ(actual.throwOnSampleLoss, expected.throwOnSampleLoss);
  EXPECT_EQ(actual.mindelta, expected.mindelta);
  EXPECT_EQ(actual.dataloss, expected.dataloss);
  EXPECT_EQ(actual.trigger, expected.trigger);
  EXPECT_EQ(actual.continuousTime, expected.continuousTime);
}

TEST_F(ConverterToQvNodeTest, DemodulatorSamplesBecomeANodeWithTheStatusAndTimeBase) {
  NodeDataHolder<CoreDemodSample> data("/dev8/demods/0/sample",
                                       {demodAt(100, 1.0), demodAt(200, 2.0)});
  const std::unique_ptr<QvNode> node = convert(data);

  auto* typed = dynamic_cast<qvData<CoreDemodSample>*>(node.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_TRUE(typed->isTimestamped());
  EXPECT_FALSE(typed->isEquisampled());
  EXPECT_EQ(typed->path(), "/dev8/demods/0/sample");
  EXPECT_DOUBLE_EQ(typed->timeBase(), 1.0 / 60e6);
  ASSERT_EQ(typed->chunkCount(), 1U);
  const auto& chunk = *typed->chunks().back();
  ASSERT_EQ(chunk.samples.size(), 2U);
  EXPECT_EQ(chunk.samples[0].x, 1.0);
  EXPECT_EQ(typed->lastSample().timestamp, 200U);
  expectStatus(chunk, status);
  // The samples were taken out of the holder, so it cannot supply them a second time.
  EXPECT_TRUE(data.data.empty());
}

// One kind of data with its type hidden: make returns it as plain NodeData, and slot is the
// visitor slot that the resulting node must reach. This lets a single loop check all kinds.
struct KindCase {
  std::string what;
  std::function<std::unique_ptr<NodeData>()> make;
  int slot;
};

// One record of T for the path, and the visitor slot of qvData<T>.
template <class T>
KindCase kindCase(const std::string& what) {
  // One default record is enough to make allChunksEmpty false in the converted node.
  return {what,
          [] { return std::make_unique<NodeDataHolder<T>>("/dev8/x", std::vector<T>(1)); },
          test::visitorSlot<qvData<T>>()};
}

TEST_F(ConverterToQvNodeTest, EachKindOfDataMakesItsNodeType) {
  const std::vector<KindCase> cases = {
      kindCase<WmbDemodulatorVectorData>("WMB demodulator vectors"),
      kindCase<WmbScopeVectorData>("WMB scope vectors"),
      kindCase<WmbResultLoggerVectorData>("WMB result-logger vectors"),
      kindCase<WmbWaveformVectorData>("WMB waveform vectors"),
      kindCase<CoreVectorData>("vectors"),
      kindCase<CoreDemodSample>("demodulator samples"),
  };
  for (const KindCase& c : cases) {
    const std::unique_ptr<NodeData> data = c.make();
    const std::unique_ptr<QvNode> node = convert(*data);
    test::SlotRecorder recorder;
    // accept leads to the visitor function for the node's concrete type, and the recorder keeps
    // that function's slot for the comparison.
    node->accept(recorder);
    EXPECT_EQ(recorder.slot, c.slot) << c.what;
    EXPECT_TRUE(node->isTimestamped()) << c.what;
    EXPECT_EQ(node->chunkCount(), 1U) << c.what;
    EXPECT_FALSE(node->allChunksEmpty()) << c.what;
  }
}

TEST_F(ConverterToQvNodeTest, StreamedPidAndBoxcarSamplesAreEquisampled) {
  // The path alone decides, as each case uses the same sample type. It has to match to its end:
  // stream/value counts but stream/value/avg does not, and boxcars/1/sample counts but
  // boxcars/0/samples does not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/dev8/pids/0/stream/value", true},
      {"/dev8/pids/0/stream/value/avg", false},
      {"/dev8/boxcars/1/sample", true},
      {"/dev8/boxcars/0/samples", false},
      {"/dev8/demods/0/sample", false},
  };
  for (const auto& [path, equisampled] : cases) {
    NodeDataHolder<CoreDemodSample> data(path, {demodAt(1, 1.0)});
    EXPECT_EQ(convert(data)->isEquisampled(), equisampled) << path;
  }
}

TEST_F(ConverterToQvNodeTest, EmptyDataAreLoggedAndStillTakeTheStatus) {
  test::LogCapture log;
  NodeDataHolder<CoreVectorData> empty("/dev8/x", {});
  const std::unique_ptr<QvNode> node = convert(empty);
  EXPECT_TRUE(log.contains("Received empty data for path /dev8/x"));
  // Empty data are no error: the node still gets a chunk, and that chunk carries the status.
  auto& typed = dynamic_cast<qvData<CoreVectorData>&>(*node);
  EXPECT_TRUE(typed.lastChunk().samples.empty());
  expectStatus(typed.lastChunk(), status);
}

TEST_F(ConverterToQvNodeTest, AppendKeepsTheNodeSettingsAndReplacesTheLastChunkStatus) {
  qvData<CoreDemodSample> node(true);
  node.setPath("/dev8/demods/0/sample");
  node.setTimeBase(2.0);
  // With two chunks the test can show that appending fills the last one and adds none.
  node.growBy(2);
  node.chunks().back()->samples.push_back(demodAt(50, 0.5));

  NodeDataHolder<CoreDemodSample> data("/dev8/demods/0/sample", {demodAt(60, 0.6)});
  ConverterToQvNode(session, pollflags::FILL, 6, status).append(data, node);
  EXPECT_EQ(node.chunkCount(), 2U);
  ASSERT_EQ(node.lastChunk().samples.size(), 2U);
  EXPECT_EQ(node.lastChunk().samples[1].timestamp, 60U);
  EXPECT_EQ(node.lastSample().timestamp, 60U);
  // The converter's status replaces the one the chunk had before.
  expectStatus(node.lastChunk(), status);
  // The node keeps its own 2.0 although the session lists 1 / 60e6 for this path; the session is
  // not even asked.
  EXPECT_DOUBLE_EQ(node.timeBase(), 2.0);
  EXPECT_TRUE(session.timeBasePaths.empty());

  test::LogCapture log;
  NodeDataHolder<CoreDemodSample> empty("/dev8/demods/0/sample", {});
  // Appending empty data is logged and leaves the two samples in place.
  ConverterToQvNode(session, 0, 6, status).append(empty, node);
  EXPECT_TRUE(log.contains("Received empty data for path /dev8/demods/0/sample"));
  EXPECT_EQ(node.lastChunk().samples.size(), 2U);
}

TEST_F(ConverterToQvNodeTest, AppendRefusesANodeWithoutChunksOrOfAnotherType) {
  NodeDataHolder<CoreDemodSample> data("/dev8/x", {demodAt(1, 1.0)});
  qvData<CoreDemodSample> noChunks(true);
  EXPECT_EQ(test::messageOf<QVAPIException>(
                [&] { ConverterToQvNode(session, 0, 6, status).append(data, noChunks); }),
            "Accessing last data chunk on empty data.");
  qvData<CoreDouble> other(true);
  other.setPath("/dev8/y");
  other.growBy(1);
  // The message names the path of the node, /dev8/y, not that of the data, /dev8/x.
  EXPECT_EQ(test::messageOf<QVAPIException>(
                [&] { ConverterToQvNode(session, 0, 6, status).append(data, other); }),
            "Received data cannot be appended to node '/dev8/y' of another value type.");
}

TEST_F(ConverterToQvNodeTest, EventsAppendThemselvesWithoutTheStatus) {
  // The event comes as /DEV8/Y, but the node's path and the time base lookup use lower case, so
  // the map needs this key.
  session.timeBases["/dev8/y"] = 0.5;
  test::EventBuilder first(QV_VALUE_TYPE_DOUBLE_DATA, "/DEV8/Y");
  first.put(0, 1.5).put(1, 2.5);
  QvEventHolder data(*first);
  // With DETECT alone, detection must be on and throwing off, and the dataloss set in the
  // fixture's status must not show up.
  const std::unique_ptr<QvNode> node = convert(data, pollflags::DETECT);
  auto* typed = dynamic_cast<qvData<CoreDouble>*>(node.get());
  ASSERT_NE(typed, nullptr);
  EXPECT_FALSE(typed->isTimestamped());
  EXPECT_EQ(typed->path(), "/dev8/y");
  EXPECT_DOUBLE_EQ(typed->timeBase(), 0.5);
  ASSERT_EQ(typed->lastChunk().samples.size(), 2U);
  EXPECT_EQ(typed->lastChunk().samples[0].value, 1.5);
  EXPECT_TRUE(typed->lastChunk().detectSampleLoss) << "from the poll flags";
  EXPECT_FALSE(typed->lastChunk().throwOnSampleLoss);
  EXPECT_FALSE(typed->lastChunk().dataloss) << "the handler's status is not taken";

  test::EventBuilder second(QV_VALUE_TYPE_DOUBLE_DATA, "/DEV8/Y");
  second.put(0, 3.5);
  QvEventHolder more(*second);
  // The event adds its value to the existing chunk: two values and one more make three, and 3.5
  // becomes the last.
  ConverterToQvNode(session, 0, 6, status).append(more, *node);
  EXPECT_EQ(typed->lastChunk().samples.size(), 3U);
  EXPECT_DOUBLE_EQ(typed->lastValueAsDouble(), 3.5);
}

TEST_F(ConverterToQvNodeTest, AnEventWithoutANodeTypeIsRefused) {
  test::EventBuilder event(999, "/DEV8/X");
  event.count(1);
  // The holder accepts the unknown type 999; only converting it fails, with the number in the
  // message.
  QvEventHolder data(*event);
  EXPECT_EQ(test::messageOf<Exception>([&] { convert(data); }),
            "Unknown node type (999). Consider to upgrade the Orvion API.");
}

}  // namespace
}  // namespace qvn
