/*
 * Pins the mapping from a numeric type code and an API level to the node class that makeEmptyNode
 * builds. The class is recognised by the visitor slot that accept reaches, so one loop can check
 * every row. Further tests cover the message for refused codes and the two companion functions,
 * whose nodes already hold one empty chunk where makeEmptyNode gives none.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/exception.hpp"
#include "nodedata/make_empty_node.hpp"
#include "nodedata/node_test_support.hpp"

namespace qvn {
namespace {

TEST(MakeEmptyNodeTest, NodeTypeAndTimestampedFlagByCode) {
  struct Case {
    std::uint32_t code;
    int apiLevel;
    int visitorSlot;
    bool timestamped;
  };
  using test::visitorSlot;
  // Code 38 depends on the level: 1 and 5 give a std::string node, 6 and 7 a CoreString node, so
  // the switch lies between 5 and 6. Code 7 stays a std::string node at both levels tried. Codes 1
  // and 32 share a class and differ only in the timestamped flag, so a row needs both.
  const Case cases[] = {
      {1, 6, visitorSlot<qvData<CoreDouble>>(), false},
      {2, 6, visitorSlot<qvData<CoreInteger>>(), false},
      {3, 6, visitorSlot<qvData<CoreDemodSample>>(), true},
      {4, 6, visitorSlot<qvData<CoreScopeWave>>(), false},
      {5, 6, visitorSlot<qvData<CoreAuxInSample>>(), true},
      {6, 6, visitorSlot<qvData<CoreDioSample>>(), true},
      {7, 6, visitorSlot<qvData<std::string>>(), false},
      {7, 1, visitorSlot<qvData<std::string>>(), false},
      {8, 6, visitorSlot<qvData<CorePwaWave>>(), true},
      {16, 6, visitorSlot<qvData<CoreTreeChange>>(), false},
      {32, 6, visitorSlot<qvData<CoreDouble>>(), true},
      {33, 6, visitorSlot<qvData<CoreInteger>>(), true},
      {34, 6, visitorSlot<qvData<CoreComplex>>(), true},
      {35, 6, visitorSlot<qvData<CoreScopeWave>>(), true},
      {36, 6, visitorSlot<qvData<CoreScopeWave>>(), true},
      {38, 5, visitorSlot<qvData<std::string>>(), true},
      {38, 1, visitorSlot<qvData<std::string>>(), true},
      {38, 6, visitorSlot<qvData<CoreString>>(), true},
      {38, 7, visitorSlot<qvData<CoreString>>(), true},
      {46, 6, visitorSlot<qvData<CoreCounterSample>>(), true},
      {47, 6, visitorSlot<qvData<CoreTriggerSample>>(), true},
      {48, 6, visitorSlot<qvData<CoreTreeChange>>(), true},
      {50, 6, visitorSlot<qvData<CoreAsyncReply>>(), true},
      {67, 6, visitorSlot<qvData<CoreVectorData>>(), true},
      {68, 6, visitorSlot<qvData<CoreImpedanceSample>>(), true},
      {69, 6, visitorSlot<qvData<WmbWaveformVectorData>>(), true},
      {70, 6, visitorSlot<qvData<WmbResultLoggerVectorData>>(), true},
      {71, 6, visitorSlot<qvData<WmbScopeVectorData>>(), true},
      {72, 6, visitorSlot<qvData<WmbDemodulatorVectorData>>(), true},
  };
  for (const Case& c : cases) {
    const std::unique_ptr<QvNode> node = makeEmptyNode(c.code, c.apiLevel);
    test::SlotRecorder recorder;
    node->accept(recorder);
    EXPECT_EQ(recorder.slot, c.visitorSlot) << c.code << " at level " << c.apiLevel;
    EXPECT_EQ(node->isTimestamped(), c.timestamped) << c.code;
    EXPECT_EQ(node->chunkCount(), 0U) << c.code;
    EXPECT_EQ(node->path(), "");
    EXPECT_EQ(node->timeBase(), QvNode::kDefaultTimeBase);
  }
}

TEST(MakeEmptyNodeTest, UnknownCodesAreRefused) {
  // The code is unsigned but printed as a signed 32-bit number, hence 0xFFFFFFFF appears as -1.
  // Several others sit right beside accepted codes, such as 37 between 36 and 38, or 73 after 72.
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "0"}, {9, "9"}, {37, "37"}, {52, "52"}, {66, "66"}, {73, "73"}, {0xFFFFFFFF, "-1"},
  };
  for (const auto& [code, text] : cases) {
    const std::string expected = std::string("Unknown node type (") + text +
                                 "). Consider to upgrade the Orvion API.";
    for (auto make : {makeEmptyNode, makeEmptyNodeWithChunk}) {
      // The init capture copies the structured binding into a real variable, because a C++17
      // lambda cannot capture the binding itself.
      EXPECT_EQ(test::messageOf<Exception>([&, code = code] { make(code, 6); }), expected);
    }
  }
}

TEST(MakeEmptyNodeTest, CompanionsHandOutOneEmptyChunk) {
  const std::unique_ptr<QvNode> node = makeEmptyNodeWithChunk(3, 6);
  EXPECT_EQ(node->chunkCount(), 1U);
  EXPECT_TRUE(node->allChunksEmpty());
  EXPECT_EQ(node->lastChunkHeader()->flags, 0U);

  auto event = std::make_unique<QVEvent>();
  event->valueType = QV_VALUE_TYPE_BYTE_ARRAY_TS;
  // The event's valueType serves as the code, while the level is still passed separately and
  // selects CoreString here.
  const std::unique_ptr<QvNode> fromEvent = makeEmptyNodeForEvent(*event, 6);
  EXPECT_NE(dynamic_cast<qvData<CoreString>*>(fromEvent.get()), nullptr);
  EXPECT_EQ(fromEvent->chunkCount(), 1U);
  event->valueType = 99;
  EXPECT_EQ(test::messageOf<Exception>([&] { makeEmptyNodeForEvent(*event, 6); }),
            "Unknown node type (99). Consider to upgrade the Orvion API.");
}

}  // namespace
}  // namespace qvn
