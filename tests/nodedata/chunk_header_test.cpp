/*
 * Checks how a ChunkHeader is constructed, how its flag words are edited, and how it is laid out
 * in a QVChunkHeader record. The layout tests read raw bytes at fixed offsets, so a moved or
 * resized field is noticed even when its name still matches. Records are filled with 0xAB first,
 * so bytes that should have been written but were not stand out.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "nodedata/chunk_header.hpp"

namespace qvn {
namespace {

// Whole seconds, so that readings taken before and after a construction can bracket the header's
// systemtime.
std::uint64_t nowSeconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// Copying the bytes reads any offset without relying on alignment or on the record's declared
// member types.
template <class V>
V at(const QVChunkHeader& record, std::size_t offset) {
  V value;
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(&record) + offset, sizeof(value));
  return value;
}

TEST(ChunkHeaderTest, ConstructorsAndFlagBits) {
  const ChunkHeader plain;
  EXPECT_EQ(plain.flags, 0U);
  EXPECT_FALSE(plain.isFinished());
  EXPECT_FALSE(plain.hasHeaderInfo());
  EXPECT_EQ(plain.systemtime, 0U);

  const std::uint64_t before = nowSeconds();
  ChunkHeader stamped(5000, "sweep");
  const std::uint64_t after = nowSeconds();
  EXPECT_EQ(stamped.createdtimestamp, 5000U);
  EXPECT_EQ(stamped.changedtimestamp, 5000U);
  EXPECT_EQ(stamped.flags, 0x38U);
  EXPECT_EQ(stamped.name, "sweep");
  EXPECT_GE(stamped.systemtime, before);
  EXPECT_LE(stamped.systemtime, after);
  EXPECT_TRUE(stamped.hasHeaderInfo());
  EXPECT_FALSE(stamped.isFinished());
  EXPECT_EQ(stamped.moduleflags, 0U);
  EXPECT_EQ(stamped.status, 0U);

  stamped.setFlag(0x1, true);
  EXPECT_TRUE(stamped.isFinished());
  // The word is 0x39 at this point; clearing 0x38 must leave bit 0 alone.
  stamped.setFlag(0x38, false);
  EXPECT_EQ(stamped.flags, 0x1U);
}

// The value is shifted up to the lowest bit of the mask and then cut to the mask: 5 under 0xC
// becomes 0x14, of which 4 remains. Bits outside the mask are not kept, so 0x10 becomes 1 under
// mask 3. A zero mask leaves the word as it was.
TEST(ChunkHeaderTest, SetModuleFlagsReplacesTheWordWithinTheMask) {
  struct Case {
    std::uint32_t before;
    std::uint32_t mask;
    std::uint32_t value;
    std::uint32_t after;
  };
  const Case cases[] = {
      {0, 3, 2, 2},        {0, 0xC, 3, 0xC},       {0, 0xC, 5, 4},
      {0x5, 0, 7, 0x5},    {0x10, 3, 1, 1},        {0, 0x80000000, 1, 0x80000000},
      {0, 0x30, 0xFF, 0x30},
  };
  for (const Case& c : cases) {
    ChunkHeader header;
    header.moduleflags = c.before;
    header.setModuleFlags(c.mask, c.value);
    EXPECT_EQ(header.moduleflags, c.after) << std::hex << c.mask << " " << c.value;
  }
}

TEST(ChunkHeaderTest, RecordTakesEveryFieldAtItsOffset) {
  ChunkHeader header(0x2222, "grid");
  header.systemtime = 0x1111;
  header.changedtimestamp = 0x3333;
  header.flags = 0x44;
  header.moduleflags = 0x55;
  header.status = 0x66;
  header.chunksizebytes = 0x77;
  header.triggernumber = 0x88;
  header.groupindex = 9;
  header.color = 10;
  header.activerow = 11;
  header.gridrows = 4;
  header.gridcols = 100;
  // Must not reach the record: the last of the ten words, at offset 124, is expected to be 0.
  header.spare = 0xFFFFFFFF;
  header.gridmode = 12;
  header.gridoperation = 13;
  header.griddirection = 14;
  header.gridrepetitions = 15;
  header.gridcoldelta = 1.5;
  header.gridcoloffset = 2.5;
  header.gridrowdelta = 3.5;
  header.gridrowoffset = 4.5;
  header.bandwidth = 5.5;
  header.center = 6.5;
  header.nenbw = 7.5;

  QVChunkHeader record;
  std::memset(&record, 0xAB, sizeof(record));
  clearQVChunkHeader(record);
  header.toQVChunkHeader(record);
  EXPECT_EQ(at<std::uint64_t>(record, 0), 0x1111U);
  EXPECT_EQ(at<std::uint64_t>(record, 8), 0x2222U);
  EXPECT_EQ(at<std::uint64_t>(record, 16), 0x3333U);
  EXPECT_EQ(at<std::uint32_t>(record, 24), 0x44U);
  EXPECT_EQ(at<std::uint32_t>(record, 28), 0x55U);
  EXPECT_EQ(at<std::uint32_t>(record, 32), 0x66U);
  // This word lies between the status and the 64-bit size at 40, and must read as zero.
  EXPECT_EQ(at<std::uint32_t>(record, 36), 0U);
  EXPECT_EQ(at<std::uint64_t>(record, 40), 0x77U);
  EXPECT_EQ(at<std::uint64_t>(record, 48), 0x88U);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&record) + 56), "grid");
  // The ten words fill offsets 88 to 127, directly after the 32-byte name at 56 and directly
  // before the doubles at 128.
  const std::uint32_t words[] = {9, 10, 11, 4, 100, 12, 13, 14, 15, 0};
  for (std::size_t i = 0; i < std::size(words); ++i) {
    EXPECT_EQ(at<std::uint32_t>(record, 88 + 4 * i), words[i]) << 88 + 4 * i;
  }
  const double doubles[] = {1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5};
  for (std::size_t i = 0; i < std::size(doubles); ++i) {
    EXPECT_EQ(at<double>(record, 128 + 8 * i), doubles[i]) << 128 + 8 * i;
  }
}

TEST(ChunkHeaderTest, RecordNameIsCutToThirtyOneBytes) {
  struct Case {
    std::string name;
    std::string stored;
  };
  const Case cases[] = {
      {"", ""},
      {std::string(31, 'n'), std::string(31, 'n')},
      {std::string(40, 'x'), std::string(31, 'x')},
      {std::string("ab\0cd", 5), "ab"},
  };
  for (const Case& c : cases) {
    ChunkHeader header;
    header.name = c.name;
    QVChunkHeader record;
    std::memset(&record, 0xAB, sizeof(record));
    // The record is not cleared beforehand here, so the conversion itself has to zero the rest of
    // the name field.
    header.toQVChunkHeader(record);
    const std::string expected = c.stored + std::string(32 - c.stored.size(), '\0');
    EXPECT_EQ(std::string(record.name, sizeof(record.name)), expected) << c.name;
  }
}

}  // namespace
}  // namespace qvn
