/*
 * Checks the conversion of samples between doubles and integer words whose lowest bits may hold
 * markers. A table drives the three encoders, fixed words drive the decoders, and a last test
 * sends samples through both.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "korl/common/sample_words.hpp"

namespace qvn::korl {
namespace {

TEST(SampleWordsTest, Encoders) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double sample;
    std::uint8_t marker;
    std::uint16_t plain;
    std::uint16_t oneMarker;
    std::uint16_t twoMarkers;
  };
  // Marker bits cost resolution: the sample is scaled by 32767, 16383 or 8191, rounded, then
  // shifted past the markers. With two markers 0.5 becomes 4096, and 4096 * 4 + 3 is 0x4003.
  // Values beyond full scale are clamped, and NaN becomes zero but keeps its markers.
  const Case cases[] = {
      {0.5, 0, 16384, 0x4000, 0x4000},   // 16383.5, 8191.5 and 4095.5 round away from zero
      {0.5, 3, 16384, 0x4001, 0x4003},
      {1.0, 3, 0x7FFF, 0x7FFF, 0x7FFF},
      {-1.0, 1, 0x8001, 0x8003, 0x8005},
      {1.5, 0, 0x7FFF, 0x7FFE, 0x7FFC},
      {-1.5, 2, 0x8001, 0x8002, 0x8006},
      {kNaN, 0, 0, 0, 0},
      {kNaN, 3, 0, 1, 3},
      {-0.0, 0, 0, 0, 0},
      {std::numeric_limits<double>::infinity(), 0, 0x7FFF, 0x7FFE, 0x7FFC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    EXPECT_EQ(doubleToRaw16(c.sample), c.plain);
    EXPECT_EQ(doubleToRaw16Marker1(c.sample, c.marker), c.oneMarker);
    EXPECT_EQ(doubleToRaw16Marker2(c.sample, c.marker), c.twoMarkers);
  }
}

TEST(SampleWordsTest, Decoders) {
  // The two lowest bits are cleared before scaling, so 0x7FFC and 0x7FFF decode alike and 0xFFFF
  // gives -4 rather than -1.
  EXPECT_EQ(raw16ToDouble(0x7FFC), 32764 / 32767.0);
  EXPECT_EQ(raw16ToDouble(0x7FFF), 32764 / 32767.0);
  EXPECT_EQ(raw16ToDouble(0x8000), -32768 / 32767.0);
  EXPECT_EQ(raw16ToDouble(0xFFFF), -4 / 32767.0);
  EXPECT_EQ(raw16ToMarker(0xFFFF), 3);
  EXPECT_EQ(raw16ToMarker(0x4001), 1);
  EXPECT_EQ(rawShiftedToDouble(32767u * 4), 1.0);
  EXPECT_EQ(rawShiftedToDouble(3), 0.0);
  EXPECT_EQ(raw16ToMarker(3), 3);
  EXPECT_EQ(rawShiftedToDouble(0x3FFFF), -1 / 32767.0);
  EXPECT_EQ(rawShiftedToDouble(0x20000), -32768 / 32767.0);
}

TEST(SampleWordsTest, EncodedSamplesComeBack) {
  for (double sample : {0.5, 1.0, -1.0, 0.25, -0.75}) {
    SCOPED_TRACE(sample);
    // Decoding drops up to three steps even from a word without markers, hence the margin.
    EXPECT_NEAR(raw16ToDouble(doubleToRaw16(sample)), sample, 4 / 32767.0);
    const std::uint16_t one = doubleToRaw16Marker1(sample, 1);
    EXPECT_NEAR(raw16ToDouble(one), sample, 4 / 32767.0);
    // Bit 1 of a one-marker word is the sample's lowest bit.
    EXPECT_EQ(raw16ToMarker(one) & 1, 1);
    const std::uint16_t two = doubleToRaw16Marker2(sample, 2);
    EXPECT_NEAR(raw16ToDouble(two), sample, 8 / 32767.0);
    EXPECT_EQ(raw16ToMarker(two), 2);
  }
}

}  // namespace
}  // namespace qvn::korl
