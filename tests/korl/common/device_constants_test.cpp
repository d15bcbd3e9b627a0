/*
 * Pins the constants of each device kind and the waveform sizes computed from them. The constants
 * are flattened into a list of doubles and compared with a table by position, and unsupported
 * kinds must throw. The size tests then feed real device constants to the free function and to a
 * Waveform, so a changed granularity or minimum length in the constants shows up there too.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/exception.hpp"
#include "korl/common/device_constants.hpp"
#include "korl/common/waveform.hpp"

namespace qvn::korl {
namespace {

// Every field as a double, in field order, for a compact table.
std::vector<double> fieldsOf(const DeviceConstants& c) {
  // The order here is the contract with the tables below, which are matched by index. A new field
  // needs an entry here and one at the same place in each list. Whole numbers up to 2^53 stay
  // exact as doubles, so comparing with EXPECT_EQ is sound.
  return {double(c.deviceType),           double(c.fifoPlayOnly),
          double(c.minBitstreamRevision), double(c.cacheSizeBytes),
          double(c.cacheGranularityBytes), double(c.fifoBlockBytes),
          double(c.fifoBlockCount),      double(c.fifoSizedBlockCount),
          double(c.fifoLookaheadBlocks), double(c.waveAlignment),
          double(c.registerCount),       double(c.userRegisterLimit),
          double(c.cyclePicoseconds),    double(c.waitOverheadCycles),
          double(c.minWaveformLength),   double(c.waveformGranularity),
          double(c.minDigTriggerWaveformLength), double(c.minIndexedWaveformLength),
          double(c.bitsPerSample),       double(c.counterCount),
          double(c.instructionMemoryWords), double(c.maxWaveforms),
          double(c.userRegReadValue),    c.sampleClock,
          double(c.vortaDataShift),      double(c.oscResetValue),
          double(c.noWaveDirectory),     double(c.oscillatorCount),
          double(c.emptyPlayHandling)};
}

TEST(DeviceConstantsTest, EveryKindFieldByField) {
  struct Case {
    std::uint32_t type;
    std::vector<double> fields;
  };
  // These lists start at the second field, fifoPlayOnly; withType puts the device type in front,
  // turning 28 entries into the 29 that fieldsOf returns.
  const std::vector<double> plx = {0, 38322, 0x20000, 32, 4096, 4, 2, 16, 64, 16, 1024, 4444,
                                   6, 16, 8, 0, 16, 16, 0, 1024, 16000, 0, 1.8e9, 0, 0, 0, 0, 0};
  const std::vector<double> norax = {1,  69315, 0x100000, 64, 4096, 4,     2,     16,   64,
                                     16, 1024,  3333,     6,  32,   16,    128,   32,   16,
                                     2,  16384, 16000,    1165, 2.4e9, 10, 5, 1, 0, 1};
  const std::vector<double> wmbqa = {0,  68491, 0x100000, 64, 4096, 4,     2,     16,   64,
                                     16, 1024,  3333,     6,  32,   16,    128,   32,   16,
                                     2,  16384, 16000,    1165, 2.0e9, 10, 0, 1, 1, 0};
  const std::vector<double> wmbsg = {0,  68893, 0x60000, 64, 4096, 104,   2,     16,   64,
                                     16, 1024,  3333,    6,  32,   16,    128,   16,   16,
                                     2,  32768, 16000,   1165, 2.0e9, 12, 3, 1, 8, 1};
  const auto withType = [](double type, const std::vector<double>& rest) {
    std::vector<double> fields{type};
    fields.insert(fields.end(), rest.begin(), rest.end());
    return fields;
  };
  // Kinds 1 and 4 share a list, as do 16 and 32, so within each pair only the device type itself
  // may differ.
  const Case cases[] = {{1, withType(1, plx)},    {4, withType(4, plx)},
                        {2, withType(2, norax)},  {8, withType(8, wmbqa)},
                        {16, withType(16, wmbsg)}, {32, withType(32, wmbsg)}};
  for (const Case& c : cases) {
    const std::vector<double> fields = fieldsOf(getDeviceConstants(AwgDeviceType(c.type)));
    // Must stop the test on a mismatch, because the loop below indexes both lists by the size of
    // the first.
    ASSERT_EQ(fields.size(), c.fields.size());
    for (std::size_t i = 0; i < fields.size(); ++i) {
      EXPECT_EQ(fields[i], c.fields[i]) << "type " << c.type << " field " << i;
    }
  }
}

TEST(DeviceConstantsTest, OtherKindsAreRefused) {
  // 3 and 6 are sums of valid kinds (1 + 2 and 2 + 4): a kind has to match as a whole and is not
  // treated as a set of bits.
  for (std::uint32_t type : {0u, 3u, 6u, 64u, 0xFFFFFFFFu}) {
    try {
      getDeviceConstants(AwgDeviceType(type));
      // The checks sit in the handler, so without this line a call that returned normally would
      // pass unnoticed.
      ADD_FAILURE() << type;
    } catch (const QVAWGCompilerException& e) {
      EXPECT_STREQ(e.what(), "Instantiated compiler for unsupported device type");
      EXPECT_EQ(e.errorCode(), 0x8000);
    }
  }
}

TEST(WaveformSizeTest, RoundedToGranularityAndRaisedToTheMinimum) {
  const DeviceConstants plx = getDeviceConstants(awg_device_type::plxli);
  const DeviceConstants norax = getDeviceConstants(awg_device_type::norax);
  const DeviceConstants wmb = getDeviceConstants(awg_device_type::wmbsg);
  struct Case {
    const DeviceConstants* constants;
    std::uint32_t channels;
    std::uint32_t length;
    std::uint32_t minLength;
    std::uint32_t bytes;
  };
  // The length is rounded up to the granularity, raised to the minimum, then multiplied by
  // channels and by two bytes per sample. For plx with granularity 8, length 17 becomes 24, and 24
  // x 2 channels x 2 bytes is 96. For norax with granularity 16, length 10 becomes 16, is raised
  // to 32 and takes 64 bytes. Length 0 stays 0 in spite of the minimum, and with a minimum of 0 a
  // single sample still fills one granule of 16, or 32 bytes.
  const Case cases[] = {
      {&plx, 1, 1, 16, 32},      {&plx, 2, 17, 16, 96},    {&norax, 1, 100, 32, 224},
      {&norax, 1, 10, 32, 64},   {&wmb, 2, 1, 32, 128},    {&wmb, 2, 0, 32, 0},
      {&wmb, 1, 32, 32, 64},     {&wmb, 1, 48, 16, 96},    {&wmb, 1, 1, 0, 32},
      // Beyond 32 bits of bytes: the largest size, never a wrapped small one.
      {&wmb, 65535, 0xFFFFFFFF, 32, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(waveformSizeInBytes(c.channels, c.length, c.minLength, *c.constants), c.bytes)
        << c.channels << " x " << c.length;
  }
}

TEST(WaveformSizeTest, AWaveformUsesItsSignalAndTheDevicesMinimum) {
  const DeviceConstants plx = getDeviceConstants(awg_device_type::plxli);
  Waveform wave("w", 2, plx);
  // Nothing has been put in the signal yet, and an empty signal takes no bytes although the
  // minimum length is 16.
  EXPECT_EQ(wave.sizeInBytes(), 0u);
  EXPECT_EQ(wave.alignment, 64u);
  EXPECT_EQ(wave.minLength, 16u);
  EXPECT_EQ(wave.index, -1);
  EXPECT_EQ(wave.line, -1);
  EXPECT_EQ(wave.useCount, 1);
  // One sample rounds up to 8, is raised to the minimum of 16 and so takes 32 bytes.
  wave.signal = Signal({0.5}, 1);
  EXPECT_EQ(wave.sizeInBytes(), 32u);
  // 34 values over two channels are 17 samples each, which round up to 24 and give 96 bytes, as in
  // the table above.
  wave.signal = Signal(std::vector<double>(34), 2);
  EXPECT_EQ(wave.sizeInBytes(), 96u);
  // 1000 is already a multiple of 8, so two channels of two bytes give exactly 4000.
  wave.signal = Signal::placeholder(1000, {0, 0});
  EXPECT_EQ(wave.sizeInBytes(), 4000u);
}

}  // namespace
}  // namespace qvn::korl
