/*
 * Checks how a chunk of a result node is converted into a module event held in a caller's slot:
 * which block size is chosen, when a block is reused or replaced, and what slot and event look
 * like after a failure. The fixture keeps one repository and one slot across calls of convert, so
 * a second call meets the event left by the first. Tests that need a new block clear the slot or
 * use a repository of their own. Payload sizes are chosen around the point where 472 bytes of head
 * plus payload pass a power of two.
 */
#include "api/module_event.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <vector>

#include "api/module_event_nodes.hpp"
#include "foundation/exception.hpp"
#include "modules/framework/pointer_repository.hpp"

namespace qvn {
namespace {

using test::makeResultNode;

const char* const kResultPath = "/dev1/module/result";

// The length steers the block size: 548 characters give 472 + 4 + 548 = 1024 bytes and just fit
// the smallest block, while 549 need the next one.
std::shared_ptr<QvNode> resultTextNode(std::size_t length) {
  CoreString text;
  text.value.assign(length, 't');
  return makeResultNode<CoreString>(false, {text});
}

// Copies the whole block, head and unused tail included, so that comparing two copies reveals a
// write anywhere in it.
std::vector<std::uint8_t> eventBytes(const QVModuleEvent* event) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(event);
  return {bytes, bytes + event->allocatedSize};
}

// convert passes the address of slot_, so the converter can put a new event there or set it to
// null.
class ModuleEventTest : public ::testing::Test {
 protected:
  void convert(std::shared_ptr<QvNode> node, std::uint64_t chunkIndex = 0,
               const std::string& path = kResultPath) {
    copyChunkToModuleEvent(test::resultEntry(path, std::move(node)), chunkIndex, &slot_,
                           repository_);
  }

  PointerRepository repository_;
  QVModuleEvent* slot_ = nullptr;
};

TEST_F(ModuleEventTest, SizedAsThePowerOfTwoAboveHeadAndPayload) {
  // A text of n bytes without time stamps needs n + 4 payload bytes.
  const struct {
    // Payload 4 is an empty text and shows the lower limit of 1024. The others sit on both sides
    // of a limit: 472 + 552 = 1024 against 1025, and 472 + 1576 = 2048 against 2049.
    std::size_t payload;
    std::uint64_t size;
  } cases[] = {{4, 1024}, {552, 1024}, {553, 2048}, {1576, 2048}, {1577, 4096}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    // Each case needs a null slot: a larger event from an earlier case would be reused and hide
    // the size chosen for this one.
    PointerRepository repository;
    QVModuleEvent* event = nullptr;
    copyChunkToModuleEvent(test::resultEntry(kResultPath, resultTextNode(c.payload - 4)), 0, &event,
                           repository);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->allocatedSize, c.size);
    const auto* block = reinterpret_cast<std::uint8_t*>(event);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(event->header) - block, 288);
    EXPECT_EQ(static_cast<std::uint8_t*>(event->value) - block, 472);
    EXPECT_TRUE(repository.contains(event));
    repository.deallocate(event);
  }
}

// Advisor, spectrum and sweeper waves are sized with heads of 56, 128 and 320
// bytes, whatever their written heads take.
TEST_F(ModuleEventTest, WavesAreSizedWithTheirSizingHeads) {
  // With the 472 bytes before the payload, 21 points make 472 + 56 + 504 = 1032, just over 1024.
  // In the same way the spectra come to 1040 and 1000 bytes and the sweepers to 1080 and 984, so a
  // smaller sizing head would change some of the results.
  const std::vector<double> points(21, 1.0);
  const struct {
    const char* name;
    std::shared_ptr<QvNode> node;
    std::uint64_t size;
  } cases[] = {
      {"advisor of 21 points: 56 + 504 bytes",
       makeResultNode<CoreAdvisorWave>(true, {CoreAdvisorWave(0, 0, points, points, points)}),
       2048},
      {"spectrum of 11 points: 128 + 440 bytes",
       makeResultNode<CoreSpectrumWave>(true, {CoreSpectrumWave(1, 11)}), 2048},
      {"spectrum of 10 points: 128 + 400 bytes",
       makeResultNode<CoreSpectrumWave>(true, {CoreSpectrumWave(1, 10)}), 1024},
      {"sweeper of 6 points: 320 + 288 bytes",
       makeResultNode<CoreSweeperWave>(true, {CoreSweeperWave(0, 6, 0, 0, 0)}), 2048},
      {"sweeper of 4 points: 320 + 192 bytes",
       makeResultNode<CoreSweeperWave>(true, {CoreSweeperWave(0, 4, 0, 0, 0)}), 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so that the converter picks a size for this wave and does not reuse the previous
    // event.
    slot_ = nullptr;
    convert(c.node);
    ASSERT_NE(slot_, nullptr);
    EXPECT_EQ(slot_->allocatedSize, c.size);
    EXPECT_EQ(slot_->count, 1U);
  }
}

TEST_F(ModuleEventTest, ReuseKeepsTheBlockAndGrowthReplacesIt) {
  convert(resultTextNode(548));
  QVModuleEvent* first = slot_;
  convert(resultTextNode(3));
  EXPECT_EQ(slot_, first);
  EXPECT_EQ(slot_->allocatedSize, 1024U);
  EXPECT_EQ(slot_->count, 1U);

  // One character more than the first text, which filled its 1024 bytes exactly.
  convert(resultTextNode(549));
  EXPECT_EQ(slot_->allocatedSize, 2048U);
  EXPECT_TRUE(repository_.contains(slot_));
  QVModuleEvent* grown = slot_;
  convert(resultTextNode(3));
  EXPECT_EQ(slot_, grown);
  EXPECT_EQ(slot_->allocatedSize, 2048U) << "a reused event never shrinks";
}

TEST_F(ModuleEventTest, ForeignEventIsRefusedAndLeftAlone) {
  PointerRepository other;
  QVModuleEvent* foreign = nullptr;
  copyChunkToModuleEvent(test::resultEntry(kResultPath, resultTextNode(3)), 0, &foreign, other);
  // Taken before the attempt, as the refusal must leave every byte of the other repository's event
  // as it was.
  const std::vector<std::uint8_t> before = eventBytes(foreign);
  slot_ = foreign;
  try {
    convert(resultTextNode(5));
    FAIL() << "foreign event accepted";
  } catch (const std::bad_alloc& e) {
    EXPECT_STREQ(e.what(), "bad allocation");
  }
  EXPECT_EQ(slot_, foreign);
  EXPECT_EQ(eventBytes(foreign), before);
  EXPECT_TRUE(other.contains(foreign));
}

TEST_F(ModuleEventTest, RefusalsBeforePreparingLeaveSlotAndEventAlone) {
  // Captured by reference by the two sweeper cases, which set the format when they run and put a
  // copy into the node.
  CoreSweeperWave wmb(0, 2, 0, 0, 0);
  CoreScopeWave huge;
  huge.channelenable = {1, 1, 1, 1};
  huge.totalsamples = std::uint64_t{1} << 62;  // 16 bytes per sample overflow 64 bits
  auto twoChunks = makeResultNode<CoreDouble>(false, {{CoreDouble(1.0)}, {CoreDouble(2.0)}});
  const struct {
    const char* name;
    // A function and not a node, because each case converts twice and the sweeper cases must set
    // their format first.
    std::function<std::shared_ptr<QvNode>()> node;
    std::uint64_t chunkIndex;
    std::function<void(const std::function<void()>&)> expectFailure;
  } cases[] = {
      {"no chunk", [] { return std::make_shared<qvData<CoreDouble>>(false); }, 0,
       [](const auto& f) { EXPECT_THROW(f(), ApiCommandException); }},
      {"index at the chunk count", [&] { return twoChunks; }, 2,
       [](const auto& f) { EXPECT_THROW(f(), ApiCommandException); }},
      {"index far past the chunks", [&] { return twoChunks; }, ~std::uint64_t{0},
       [](const auto& f) { EXPECT_THROW(f(), ApiCommandException); }},
      {"two records in a single-record chunk",
       [] { return makeResultNode<CoreString>(false, {CoreString(), CoreString()}); }, 0,
       [](const auto& f) { EXPECT_THROW(f(), ApiCommandException); }},
      {"sweeper format 3",
       [&] {
         wmb.sampleformat = 3;
         return makeResultNode<CoreSweeperWave>(true, {wmb});
       },
       0,
       [](const auto& f) {
         // Caught by hand because the message is checked too; EXPECT_THROW looks only at the type.
         try {
           f();
           FAIL() << "converted";
         } catch (const QVAPIException& e) {
           EXPECT_STREQ(e.what(), "Unsupported conversion of WMB demodulator data.");
         }
       }},
      {"sweeper format 4",
       [&] {
         wmb.sampleformat = 4;
         return makeResultNode<CoreSweeperWave>(true, {wmb});
       },
       0, [](const auto& f) { EXPECT_THROW(f(), QVAPIException); }},
      {"scope size beyond 64 bits", [&] { return makeResultNode<CoreScopeWave>(true, {huge}); },
       0, [](const auto& f) { EXPECT_THROW(f(), std::bad_alloc); }},
  };
  // Runs each refusal twice: with a null slot, which must stay null, and with a live event, which
  // must keep its address and bytes. The second run shows that the checks come before any write.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    slot_ = nullptr;
    c.expectFailure([&] { convert(c.node(), c.chunkIndex); });
    EXPECT_EQ(slot_, nullptr);

    convert(resultTextNode(7));
    QVModuleEvent* held = slot_;
    const std::vector<std::uint8_t> before = eventBytes(held);
    c.expectFailure([&] { convert(c.node(), c.chunkIndex); });
    EXPECT_EQ(slot_, held);
    EXPECT_EQ(eventBytes(held), before);
    // Given back here because the next round sets slot_ to null and loses the pointer.
    repository_.deallocate(held);
  }
}

TEST_F(ModuleEventTest, ChunkIndexCountsFromTheOldestChunk) {
  convert(makeResultNode<CoreDouble>(false,
                                     {{CoreDouble(1.0)}, {CoreDouble(2.0), CoreDouble(3.0)}}),
          1);
  // The chunk pushed last has two values and the first only one, so the count alone already tells
  // which was converted.
  ASSERT_EQ(slot_->count, 2U);
  double values[2];
  std::memcpy(values, slot_->value, sizeof(values));
  EXPECT_EQ(values[0], 2.0);
  EXPECT_EQ(values[1], 3.0);
}

// Unlike the refusals above, this one comes after the event was made: path and chunk header are
// filled in, but type and count stay 0, so a reader finds no payload.
TEST_F(ModuleEventTest, ScopeOfUnknownFormatKeepsThePreparedHeadOnly) {
  CoreScopeWave wave = test::twoChannelScopeWave(7);
  EXPECT_THROW(convert(makeResultNode<CoreScopeWave>(true, {wave})), ApiCommandException);
  ASSERT_NE(slot_, nullptr);
  EXPECT_EQ(slot_->valueType, 0U);
  EXPECT_EQ(slot_->count, 0U);
  EXPECT_STREQ(slot_->path, kResultPath);
  EXPECT_EQ(slot_->header->triggernumber, 58U);
}

// The record declares fewer samples than it holds; the block is sized for what is copied.
TEST_F(ModuleEventTest, OversizedWavesAreSizedForWhatIsCopied) {
  CorePwaWave pwa;
  pwa.samplecount = 1;
  pwa.bins.resize(100);
  // Marks the last bin, so that the check below proves the copy reached the end and not just the
  // declared first bin.
  pwa.bins.back().countbin = 4242;
  convert(makeResultNode<CorePwaWave>(true, {pwa}));
  EXPECT_EQ(slot_->allocatedSize, 4096U);
  QVPwaWave head;
  std::memcpy(&head, slot_->value, sizeof(head));
  EXPECT_EQ(head.bincount, 100U);
  QVPwaBin last;
  std::memcpy(&last, slot_->data + sizeof(QVPwaWave) + 99 * sizeof(QVPwaBin), sizeof(last));
  EXPECT_EQ(last.countbin, 4242U);

  CoreScopeWave scope;
  scope.channelenable = {1, 0, 0, 0};
  scope.totalsamples = 10;
  // 5000 samples of 2 bytes are 10000 bytes and, with the head, need 16384. The declared 10
  // samples would have fitted the 4096-byte event that the slot still holds.
  scope.int16Samples.assign(5000, 0);
  scope.int16Samples.back() = -77;
  convert(makeResultNode<CoreScopeWave>(true, {scope}));
  EXPECT_EQ(slot_->allocatedSize, 16384U);
  std::int16_t lastSample = 0;
  std::memcpy(&lastSample, slot_->data + sizeof(QVScopeWave) + 4999 * 2, 2);
  EXPECT_EQ(lastSample, -77);
}

TEST_F(ModuleEventTest, FailedGrowthLeavesNullRatherThanTheFreedBlock) {
  convert(resultTextNode(3));
  QVModuleEvent* old = slot_;
  CoreScopeWave scope;
  scope.channelenable = {1, 0, 0, 0};
  // Small enough for the size to be computed without overflow, unlike the 2^62 samples above, so
  // the failure comes from the allocation, after the old block was released.
  scope.totalsamples = std::uint64_t{1} << 60;  // a block of 2^63 bytes
  EXPECT_THROW(convert(makeResultNode<CoreScopeWave>(true, {scope})), std::bad_alloc);
  EXPECT_EQ(slot_, nullptr);
  EXPECT_FALSE(repository_.contains(old));
}

TEST_F(ModuleEventTest, LongPathIsCutAndTerminated) {
  // 300 characters are cut to 255.
  const std::string path(300, 'p');
  convert(resultTextNode(1), 0, path);
  EXPECT_EQ(std::string(slot_->path), path.substr(0, 255));
}

}  // namespace
}  // namespace qvn
