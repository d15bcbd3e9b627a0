/*
 * Feeds hand-built vector blocks into CoreVectorData and checks what the record holds once a
 * transfer ends, which log messages bad blocks cause and how finished data converts. A
 * TransferBlock describes a block, BlockFeeder turns it into a VectorBlock, and addTransferBlock
 * returns true on the block that hands the record over. Because payload bytes count through the
 * transfer, countingBytes can state the expected header and data. The last test builds whole
 * events instead and checks that reading their blocks stays inside the event data area.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "nodedata/core_vector_data.hpp"
#include "nodedata/event_builder.hpp"
#include "nodedata/node_test_support.hpp"
#include "paths/vector_element_type.hpp"
#include "support/log_capture.hpp"

namespace qvn {
namespace {

using test::EventBuilder;

constexpr std::uint8_t kUint32 = QV_VECTOR_ELEMENT_TYPE_UINT32;

// One block as a case writes it; its payload bytes count up from the byte
// position of the block in the whole transfer (extra header included).
struct TransferBlock {
  std::uint32_t blockNumber;
  std::uint64_t offset;
  std::uint32_t elements;
  // Counted in elements with the extra header included: 10 uint32 elements with a 2-word header
  // leave 32 bytes of data.
  std::uint64_t total = 10;
  std::uint32_t headerWords = 0;
  std::uint8_t flags = 0;
  std::uint8_t type = kUint32;
  std::uint32_t sequence = 7;
};

// Owns the payloads because a VectorBlock carries just a raw pointer; the feeder must outlive the
// use of its blocks. Growing payloads_ moves the inner vectors, which keeps their heap buffers in
// place, so pointers in earlier blocks stay valid.
class BlockFeeder {
 public:
  VectorBlock block(const TransferBlock& wanted) {
    const std::size_t size = elementTypeSize(wanted.type);
    auto& payload = payloads_.emplace_back(size * wanted.elements);
    for (std::size_t i = 0; i < payload.size(); ++i) {
      // Offset 4 of a uint32 transfer starts at byte 16; the cast wraps positions above 255.
      payload[i] = static_cast<std::uint8_t>(wanted.offset * size + i);
    }
    VectorBlock b;
    // The time differs per block, so a record timestamp of 1000 proves that it came from block 0.
    b.timestamp = 1000 + wanted.blockNumber;
    b.sequenceNumber = wanted.sequence;
    b.blockNumber = wanted.blockNumber;
    b.totalElements = wanted.total;
    b.blockOffset = wanted.offset;
    b.blockElements = wanted.elements;
    b.flags = wanted.flags;
    b.vectorElementType = wanted.type;
    // The header length in words sits in the low 16 bits, the minor version 2 from bit 16 and the
    // byte 0xAB from bit 24; the table test reads the last two back.
    b.extraHeaderInfo = wanted.headerWords | (2U << 16) | (0xABU << 24);
    b.payload = payload.data();
    b.payloadBytes = payload.size();
    return b;
  }

 private:
  std::vector<std::vector<std::uint8_t>> payloads_;
};

// Covers the range from `from` up to but not including `to`, so equal bounds give the empty buffer
// expected of a failed transfer.
std::vector<std::uint8_t> countingBytes(std::size_t from, std::size_t to) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t p = from; p < to; ++p) {
    bytes.push_back(static_cast<std::uint8_t>(p));
  }
  return bytes;
}

struct ReassemblyCase {
  const char* name;
  std::vector<TransferBlock> blocks;
  // Index of the block whose feeding hands over, or -1.
  int handedOverAt;
  std::uint8_t flags;
  std::size_t headerBytes;
  std::size_t dataBytes;
  std::vector<std::string> logs;
};

TEST(VectorTransferTest, ReassemblyTable) {
  const std::string prefix = "Vector transfer: ";
  // Three header words are 12 bytes: block 0 brings 8 of them, block 1 the other 4, and 28 of the
  // 40 bytes remain as data. A refused block without flags gives no hand-over, but one flagged as
  // failed hands over with empty buffers. In the last row the element count fits 64 bits while its
  // size in bytes, four times as much, does not.
  const ReassemblyCase cases[] = {
      {"single block", {{0, 0, 10}}, 0, 0, 0, 40, {}},
      {"header in the first block", {{0, 0, 4, 10, 2}, {1, 4, 6, 10, 2}}, 1, 0, 8, 32, {}},
      {"header spanning blocks",
       {{0, 0, 2, 10, 3}, {1, 2, 4, 10, 3}, {2, 6, 4, 10, 3}}, 2, 0, 12, 28, {}},
      {"lost and then skipped blocks",
       {{0, 0, 2}, {1, 2, 2}, {3, 6, 2}, {4, 8, 2}}, -1, 0, 0, 0,
       {prefix + "lost block(s) 2 - 2", prefix + "skipped block 4 due to previous errors"}},
      {"first block failed on the device", {{0, 0, 0, 10, 0, 2}}, 0, 2, 0, 0,
       {prefix + "transfer from device failed with flags 2"}},
      {"refused block flagged as failed ends the transfer",
       {{0, 0, 4}, {1, 4, 6, 10, 0, 2, kUint32, 8}}, 1, 2, 0, 0,
       {prefix + "sequence number has changed during transfer: 7->8"}},
      {"invalid element type", {{0, 0, 10, 10, 0, 0, 9}}, -1, 0, 0, 0,
       {prefix + "invalid vector element type 9"}},
      {"first block at an offset", {{0, 3, 7}}, -1, 0, 0, 0,
       {prefix + "invalid block offset 3 for the first block"}},
      {"element type changed", {{0, 0, 4}, {1, 4, 6, 10, 0, 0, QV_VECTOR_ELEMENT_TYPE_DOUBLE}},
       -1, 0, 0, 0, {prefix + "element type has changed during transfer: 2->5"}},
      {"offset inconsistent", {{0, 0, 4}, {1, 5, 5}}, -1, 0, 0, 0,
       {prefix + "block offset inconsistency 4 != 5"}},
      {"total inconsistent", {{0, 0, 4}, {1, 4, 6, 11}}, -1, 0, 0, 0,
       {prefix + "total elements inconsistency 10 != 11"}},
      {"more elements than the total", {{0, 0, 4}, {1, 4, 7}}, -1, 0, 0, 0,
       {prefix + "received 11 elements, > 10 expected total elements"}},
      {"extra header longer than the transfer", {{0, 0, 1, 1, 2}}, -1, 0, 0, 0,
       {prefix + "extra header of 8 bytes exceeds the 4 bytes of the transfer"}},
      {"total beyond any buffer", {{0, 0, 1, std::numeric_limits<std::uint64_t>::max() / 2}}, -1,
       0, 0, 0, {prefix + "invalid total elements 9223372036854775807"}},
  };
  for (const ReassemblyCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    BlockFeeder feeder;
    CoreVectorData record;
    int handedOverAt = -1;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      if (record.addTransferBlock(feeder.block(c.blocks[i]))) {
        EXPECT_EQ(handedOverAt, -1) << "handed over twice";
        handedOverAt = static_cast<int>(i);
      }
    }
    EXPECT_EQ(log.messages(), c.logs);
    ASSERT_EQ(handedOverAt, c.handedOverAt);
    if (handedOverAt < 0) {
      continue;
    }
    EXPECT_EQ(record.flags, c.flags);
    EXPECT_EQ(record.timestamp, 1000U);
    EXPECT_EQ(*record.rawHeader(), countingBytes(0, c.headerBytes));
    EXPECT_EQ(*record.data, countingBytes(c.headerBytes, c.headerBytes + c.dataBytes));
    if (c.flags == 0) {
      EXPECT_EQ(record.elementType, kUint32);
      EXPECT_EQ(record.extraHeaderByte, 0xAB);
      EXPECT_EQ(record.rawHeaderVersion().minor, 2U);
    }
  }
}

TEST(VectorTransferTest, EveryElementTypeReassemblesAndCounts) {
  for (std::uint8_t type = 0; type <= 8; ++type) {
    SCOPED_TRACE(int{type});
    BlockFeeder feeder;
    CoreVectorData record;
    ASSERT_TRUE(record.addTransferBlock(feeder.block({0, 0, 3, 3, 0, 0, type})));
    EXPECT_EQ(record.elementType, type);
    EXPECT_EQ(record.data->size(), 3 * elementTypeSize(type));
    EXPECT_EQ(record.elementCount(), 3U);
  }
  CoreVectorData unknown;
  unknown.elementType = 12;
  unknown.data->resize(48);
  EXPECT_EQ(unknown.elementCount(), 0U);
  EXPECT_EQ(elementTypeSize(9), 0U);
  EXPECT_EQ(elementTypeSize(0xFFFFFFFF), 0U);
  EXPECT_EQ(elementTypeSize(-1), 0U);
}

TEST(VectorTransferTest, AFailedTransferLeavesTheNextOneWhole) {
  BlockFeeder feeder;
  CoreVectorData record;
  ASSERT_TRUE(record.addTransferBlock(feeder.block({0, 0, 0, 10, 0, 2})));
  EXPECT_TRUE(record.transferFailed());
  EXPECT_FALSE(record.isValid());
  // Replacing the record clears the failure flags; the blocks that follow start again at block 0
  // and add up 4 + 6 elements to 40 bytes.
  record = CoreVectorData();
  EXPECT_FALSE(record.addTransferBlock(feeder.block({0, 0, 4})));
  EXPECT_TRUE(record.addTransferBlock(feeder.block({1, 4, 6})));
  EXPECT_FALSE(record.transferFailed());
  EXPECT_TRUE(record.isValid());
  EXPECT_EQ(*record.data, countingBytes(0, 40));
}

TEST(VectorTransferTest, CopiesHandedOutNeverChange) {
  BlockFeeder feeder;
  CoreVectorData record;
  ASSERT_TRUE(record.addTransferBlock(feeder.block({0, 0, 4, 4})));
  const CoreVectorData handedOut(record);
  // Compares the pointers: a copy shares the buffer, so the record must put its next transfer into
  // a new one instead of overwriting this one.
  EXPECT_EQ(handedOut.data, record.data);
  // No hand-over assignment: the next transfer finishes in the same record.
  TransferBlock next{0, 0, 4, 4};
  next.type = QV_VECTOR_ELEMENT_TYPE_UINT8;
  ASSERT_TRUE(record.addTransferBlock(feeder.block(next)));
  EXPECT_EQ(*handedOut.data, countingBytes(0, 16));
  EXPECT_EQ(handedOut.elementType, kUint32);
  EXPECT_EQ(record.data->size(), 4U);
}

TEST(VectorTransferTest, CopyAndAssignmentShareBuffersButNotTheTransfer) {
  BlockFeeder feeder;
  CoreVectorData partial;
  EXPECT_FALSE(partial.addTransferBlock(feeder.block({0, 0, 4})));
  CoreVectorData copy(partial);
  // The copy holds no transfer in progress: a second block is skipped.
  EXPECT_FALSE(copy.addTransferBlock(feeder.block({1, 4, 6})));
  CoreVectorData target;
  target = CoreVectorData(std::vector<double>{1.5, 2.5});
  EXPECT_EQ(target.elementType, QV_VECTOR_ELEMENT_TYPE_DOUBLE);
  EXPECT_EQ(target.elementCount(), 2U);
  // Assignment keeps the target's own transfer in progress.
  partial = target;
  EXPECT_TRUE(partial.addTransferBlock(feeder.block({1, 4, 6})));
}

TEST(VectorTransferTest, IntegerConversionByElementType) {
  struct Case {
    CoreVectorData record;
    std::vector<std::int32_t> expected;
  };
  // Integers keep their low 32 bits: 2^32 + 5 gives 5 and 0xFFFFFFFF gives -1. Floating values
  // lose their fraction toward zero, so -2.7 gives -2, and 4294967298.0, which is 2^32 + 2, gives
  // 2. NaN gives 0, and complex types give an empty vector.
  const Case cases[] = {
      {CoreVectorData(std::vector<std::uint8_t>{0, 255}), {0, 255}},
      {CoreVectorData(std::vector<std::uint16_t>{65535}), {65535}},
      {CoreVectorData(std::vector<std::uint32_t>{0xFFFFFFFF}), {-1}},
      {CoreVectorData(std::vector<std::uint64_t>{(1ULL << 32) + 5}), {5}},
      {CoreVectorData(std::vector<float>{-2.7F, 3.9F}), {-2, 3}},
      {CoreVectorData(std::vector<double>{-2.7, std::nan(""), 1e300, 4294967298.0}),
       {-2, 0, -1, 2}},
      {CoreVectorData(std::vector<std::complex<double>>{{1.0, 2.0}}), {}},
      {CoreVectorData(std::vector<std::complex<float>>{{1.0F, 2.0F}}), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toIntVector(c.record.elementType, c.record), c.expected) << c.record.elementType;
  }
  CoreVectorData text(std::vector<std::uint8_t>{'a', 0xFF});
  // The type argument decides, not the type stored in the record: the byte 0xFF is -1 as text but
  // 255 as uint8.
  EXPECT_EQ(toIntVector(QV_VECTOR_ELEMENT_TYPE_ASCIIZ, text), (std::vector<std::int32_t>{97, -1}));
  text.data.reset();
  EXPECT_TRUE(toIntVector(QV_VECTOR_ELEMENT_TYPE_UINT8, text).empty());
  EXPECT_EQ(text.elementCount(), 0U);
  EXPECT_EQ(text.complexSamples().second, 0U);
}

TEST(VectorTransferTest, SmallOperations) {
  EXPECT_EQ((ExtraHeaderVersion{0, 3, 0}.packed()), 3);
  // The minor version takes the low 5 bits, with the major above it: 1 * 32 + 2 = 34.
  EXPECT_EQ((ExtraHeaderVersion{1, 2, 0}.packed()), 34);
  CoreVectorData complexValues;
  complexValues.assignComplexDouble({{1.0, -1.0}, {2.0, 0.5}});
  const auto [samples, count] = complexValues.complexSamples();
  ASSERT_EQ(count, 2U);
  EXPECT_EQ(samples[1], std::complex<double>(2.0, 0.5));
  EXPECT_FALSE(CoreVectorData().isValid());
}

TEST(VectorBlockTest, BlocksAndPayloadsMustLieInsideTheEvent) {
  // Integer division gives the largest index whose 304-byte steps plus the offset of the payload
  // do not exceed the event data area.
  const std::size_t lastFitting = (QV_EVENT_DATA_SIZE - offsetof(QVVectorData, data)) / 304;
  EventBuilder builder(QV_VALUE_TYPE_VECTOR_DATA, "/DEV1/Vec");
  QVVectorData head{};
  head.vectorElementType = QV_VECTOR_ELEMENT_TYPE_UINT8;
  head.blockElements = 8;
  builder.put(lastFitting, head);
  EXPECT_EQ(readVectorBlocks(*builder).size(), lastFitting + 1);
  EXPECT_EQ(readVectorBlock(*builder, lastFitting).payloadBytes, 8U);

  // Announces one block more than was put, so index lastFitting + 1 is the first to lie outside.
  builder.count(static_cast<std::uint32_t>(lastFitting + 2));
  EXPECT_EQ(test::messageOf<QVAPIException>([&] { readVectorBlocks(*builder); }),
            "Vector block '" + std::to_string(lastFitting + 1) +
                "' of the event from '/DEV1/Vec' lies past the event data area.");

  head.vectorElementType = QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE;
  // 268435456 elements of 16 bytes are 4294967296 bytes, which is 2^32 and would become 0 in
  // 32-bit arithmetic, so the size must be computed in 64 bits for the check to catch it.
  head.blockElements = 0x10000000;
  EventBuilder oversized(QV_VALUE_TYPE_VECTOR_DATA, "/dev1/vec");
  oversized.put(0, head);
  EXPECT_EQ(test::messageOf<QVAPIException>([&] { readVectorBlocks(*oversized); }),
            "Vector block '0' of the event from '/dev1/vec' announces a payload of '4294967296' "
            "bytes that reaches past the event data area.");
}

}  // namespace
}  // namespace qvn
