#include "korl/waves/waveform_allocation.hpp"

#include <gtest/gtest.h>

#include "korl/common/compiler_exceptions.hpp"
#include "korl/waves/waves_fixture.hpp"
#include "korl/waves/wavetable.hpp"
#include "support/test_folder.hpp"

namespace qvn::korl {
namespace {

// Waveforms of one channel, marked for loading, with a wave index.
class AllocationTest : public ::testing::Test {
 protected:
  std::shared_ptr<Waveform> used(Wavetable& table, std::size_t samples, std::int32_t index = -1) {
    auto w = table.newWaveform("w" + std::to_string(table.waveforms().size()),
                               Signal(std::vector<double>(samples, 0.5), 1), "x", {});
    w->markedForLoad = true;
    w->index = index;
    list.push_back(w);
    table.setUsedWaveforms(list);
    return w;
  }
  std::string failure(const std::function<void()>& call) {
    return testing::wavetableFailure(call);
  }

  std::vector<std::shared_ptr<Waveform>> list;
  const DeviceConstants plx = getDeviceConstants(AwgDeviceType::plxli);
};

TEST_F(AllocationTest, SequentialLayoutPlacesADirectoryThenWaveformsByIndex) {
  Wavetable table(plx, 0, 0, L"");
  const auto a = used(table, 504, 2);
  const auto b = used(table, 1504, 0);
  const auto c = used(table, 96, 1);
  table.allocateMemory(false, false);
  EXPECT_EQ(b->address, 4096u);
  EXPECT_EQ(c->address, 7104u);
  EXPECT_EQ(a->address, 8192u);
  EXPECT_EQ(b->alignment, 4096u);
  EXPECT_EQ(c->alignment, 64u);
  EXPECT_EQ(a->alignment, 4096u);
  EXPECT_EQ(table.currentAddress(), 9216u);
  EXPECT_EQ(table.dataStart(), 4096u);
  EXPECT_TRUE(b->inCache);
  EXPECT_FALSE(c->inCache);  // its line is B's
  EXPECT_TRUE(a->inCache);
  EXPECT_EQ(a->allocationSize, 0u);
}

TEST_F(AllocationTest, WithoutDirectoryTheListOrderHolds) {
  const DeviceConstants qa = getDeviceConstants(AwgDeviceType::wmbqa);
  Wavetable table(qa, 0x1000, 0, L"");
  const auto a = used(table, 32, 1);
  const auto b = used(table, 4000, 0);  // 8000 bytes, more than a line
  const auto c = used(table, 32, 2);
  table.allocateMemory(false, qa.noWaveDirectory);
  EXPECT_EQ(a->address, 0x1000u);
  EXPECT_EQ(b->address, 0x1000u + 4096);  // it would cross a line
  // After a waveform of more than a line, the next starts on a line.
  EXPECT_EQ(c->address, 0x1000u + 12288);
  EXPECT_EQ(table.dataStart(), 0x1000u);
  EXPECT_EQ(table.currentAddress(), 0x1000u + 12288 + 64);
}

TEST_F(AllocationTest, CacheFlagsFollowTheCacheModel) {
  Wavetable table(plx, 0, 0, L"");
  // Nine waveforms of four lines each (the most one reserves) in a cache of
  // 32 lines: the ninth finds its lines taken.
  for (int k = 0; k < 9; ++k) {
    used(table, 8192, k);
  }
  table.allocateMemory(false, true);
  for (int k = 0; k < 8; ++k) {
    EXPECT_TRUE(list[k]->inCache) << k;
  }
  EXPECT_FALSE(list[8]->inCache);

  CacheModel cache(131072, 4096, 4);
  EXPECT_EQ(cache.reserve(131072 - 4096, 8192), 0u);  // would pass the end
  EXPECT_EQ(cache.freeLines(), 32u);
  EXPECT_EQ(cache.reserve(131072 - 4096, 4096), 4096u);
  EXPECT_EQ(cache.reserve(0, 100000), 16384u);
  EXPECT_EQ(cache.reserve(131072 + 8192, 64), 0u);  // line 2 is taken, mod the size
  EXPECT_EQ(cache.reserve(16384, 0), 0u);
  EXPECT_EQ(cache.freeLines(), 27u);
}

TEST_F(AllocationTest, UnmarkedWaveformsAreRefusedAndTextsLoadedFirst) {
  Wavetable table(plx, 0, 0, L"");
  used(table, 64);
  const auto b = used(table, 64);
  b->markedForLoad = false;
  const std::string text = "waveform " + b->name +
                           " is in the used waveforms list but is not marked for load";
  EXPECT_EQ(failure([&] { table.allocateMemory(false, false); }), text);
  EXPECT_EQ(failure([&] { table.assignWaveformAllocationSizes(); }), text);

  test::TestFolder folder;
  Wavetable files(plx, 0, 0, L"");
  const auto csv = files.addWaveformFile("t", 0, folder.write("t.csv", "0.5\n0.5\n0.5\n").string());
  csv->markedForLoad = true;
  files.setUsedWaveforms({csv});
  files.assignWaveformAllocationSizes();
  EXPECT_EQ(csv->signal.length, 3u);
  EXPECT_EQ(csv->allocationSize, 64u);  // 16 samples of 2 bytes, rounded up
}

TEST_F(AllocationTest, AddressesNeverWrapPast4GiB) {
  Wavetable table(plx, static_cast<std::int32_t>(0xFFFFE000u), 0, L"");
  used(table, 1024, 0);
  const auto b = used(table, 4096, 1);  // 8192 bytes from 0xFFFFF000
  const std::string text = failure([&] { table.allocateMemory(false, true); });
  EXPECT_NE(text.find("waveform '" + b->name + "' of '8192' bytes at address '0xfffff000'"),
            std::string::npos)
      << text;
  // With the directory the first waveform is pushed past the end.
  Wavetable directory(plx, static_cast<std::int32_t>(0xFFFFF000u), 0, L"");
  list.clear();
  used(directory, 16, 0);
  EXPECT_NE(failure([&] { directory.allocateMemory(false, false); }).find("would pass the end"),
            std::string::npos);
}

// A FIFO target whose cache has the given number of lines.
DeviceConstants fifoTarget(std::uint32_t lines) {
  DeviceConstants constants = getDeviceConstants(AwgDeviceType::norax);
  constants.cacheSizeBytes = lines * 4096;
  return constants;
}

class FifoTest : public AllocationTest {
 protected:
  std::shared_ptr<Waveform> sized(Wavetable& table, std::uint32_t bytes, bool fixed) {
    auto w = used(table, bytes / 2);
    w->allocationSize = bytes;
    w->fixedAllocation = fixed;
    return w;
  }
};

TEST_F(FifoTest, FixedWaveformsTakeLinesFirstAndSmallOnesShareThem) {
  const DeviceConstants norax = getDeviceConstants(AwgDeviceType::norax);
  Wavetable table(norax, 100, 0, L"");
  const auto big = sized(table, 8192, false);
  const auto fixed = sized(table, 128, true);
  const auto small = sized(table, 256, false);
  const auto medium = sized(table, 2048, false);
  table.allocateMemory(true, true);
  EXPECT_EQ(fixed->address, 4096u);
  EXPECT_TRUE(fixed->inCache);
  // Big after the fixed one, on two lines; the small ones fill the gap in
  // the fixed one's line, first fit.
  EXPECT_EQ(big->address, 8192u);
  EXPECT_TRUE(big->inCache);
  EXPECT_EQ(small->address, 4224u);
  EXPECT_FALSE(small->inCache);
  EXPECT_EQ(medium->address, 4480u);
  EXPECT_EQ(table.currentAddress(), 16384u);
  EXPECT_EQ(table.dataStart(), 100u);
}

TEST_F(FifoTest, FreeWaveformsAvoidTheFixedOnesLines) {
  const DeviceConstants small = fifoTarget(4);
  Wavetable table(small, 0, 0, L"");
  const auto fixed = sized(table, 8192, true);
  const auto one = sized(table, 4096, false);
  const auto two = sized(table, 8192, false);
  table.allocateMemory(true, true);
  EXPECT_EQ(fixed->address, 0u);
  EXPECT_EQ(one->address, 8192u);
  EXPECT_TRUE(one->inCache);
  // No two adjacent free lines are left: placed where neither of its lines
  // is one of the fixed waveform's (0 and 1).
  EXPECT_EQ(two->address, 24576u);
  EXPECT_FALSE(two->inCache);
  EXPECT_EQ(table.currentAddress(), 24576u + 8192);
}

TEST_F(FifoTest, FailuresKeepEarlierPlacements) {
  const DeviceConstants four = fifoTarget(4);
  Wavetable table(four, 0, 0, L"");
  const auto first = sized(table, 8192, true);
  const auto second = sized(table, 4096, true);
  sized(table, 8192, true);
  EXPECT_EQ(failure([&] { table.allocateMemory(true, true); }),
            "Waveform allocation error: Waveforms requiring fixed allocation exceed cache memory "
            "size");
  EXPECT_EQ(first->address, 0u);
  EXPECT_EQ(second->address, 8192u);

  const DeviceConstants three = fifoTarget(3);
  Wavetable full(three, 0, 0, L"");
  list.clear();
  sized(full, 8192, true);
  sized(full, 8192, false);
  EXPECT_EQ(failure([&] { full.allocateMemory(true, true); }),
            "Waveform allocation error: Out of memory");
}

}  // namespace
}  // namespace qvn::korl
