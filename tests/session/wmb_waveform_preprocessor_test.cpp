/*
 * Checks the conversion of complex waveforms to the 32-bit integers of a WMB upload, and which
 * input is refused. Each complex element gives two integers, real part first, scaled so that 1.0
 * becomes 131071. The helper converted() runs the preprocessor on valid element types and hands
 * back signed values; the refusal test calls apply() itself to vary the type.
 */
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "foundation/exception.hpp"
#include "qvn/qv_types.h"
#include "session/wmb_waveform_preprocessor.hpp"

namespace qvn {
namespace {

const ValuePreprocessor& wmb() { return wmbWaveformPreprocessor(); }

std::vector<std::int32_t> converted(const std::vector<std::complex<double>>& wave) {
  // The size passed is the number of complex elements, not of bytes or of doubles.
  const PreprocessedVector result = wmb().apply(
      reinterpret_cast<const std::uint8_t*>(wave.data()), QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE,
      wave.size());
  // The elements are labelled unsigned but carry signed values, so the bits are copied into
  // int32_t to compare negatives directly.
  EXPECT_EQ(result.elementType(), QV_VECTOR_ELEMENT_TYPE_UINT32);
  std::vector<std::int32_t> values(result.count());
  if (!values.empty()) {
    std::memcpy(values.data(), result.data(), values.size() * sizeof(std::int32_t));
  }
  return values;
}

TEST(WmbWaveformPreprocessor, ConvertsToFullScaleRoundingHalfAwayFromZero) {
  struct Row {
    std::vector<std::complex<double>> wave;
    std::vector<std::int32_t> values;
  };
  // 0.5 * 131071 is 65535.5 and goes to 65536, while -0.5 goes to -65536; 0.8 gives 104856.8 and
  // so 104857.
  const std::vector<Row> rows{
      {{{1, 0}, {0, -1}, {0.5, 0.5}}, {131071, 0, 0, -131071, 65536, 65536}},
      {{{-0.5, -0.5}}, {-65536, -65536}},
      {{{0.8, 0.6}}, {104857, 78643}},
      {{}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.values.size());
    EXPECT_EQ(converted(row.wave), row.values);
  }
}

TEST(WmbWaveformPreprocessor, RefusesWhatTheDeviceCannotTake) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string outside = "The vector elements for WMB waveforms must be within the unit circle.";
  const std::string complexOnly = "The vector elements for WMB waveforms must be of type complex.";
  struct Row {
    std::string name;
    std::vector<std::complex<double>> wave;
    std::uint32_t type;
    std::string message;
  };
  // The first row puts the bad element second, so checking only the first would not pass. NaN
  // compares false with any bound and needs refusing in either part. A wrong type is refused even
  // without elements.
  const std::vector<Row> rows{
      {"beyond the circle", {{0, 0}, {0.8, 0.6000001}}, 8, outside},
      {"NaN", {{nan, 0}}, 8, outside},
      {"NaN imaginary part", {{0, nan}}, 8, outside},
      {"infinite", {{0, -inf}}, 8, outside},
      {"doubles", {{0.1, 0.1}}, 5, complexOnly},
      {"doubles, even when empty", {}, 5, complexOnly},
      {"complex floats", {}, 7, complexOnly},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    try {
      wmb().apply(reinterpret_cast<const std::uint8_t*>(row.wave.data()), row.type,
                  row.wave.size());
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
      EXPECT_EQ(e.errorCode(), 0x8000);
    }
  }
}

TEST(WmbWaveformPreprocessor, AcceptsMagnitudesUpToTheRoundingBound) {
  // One step above 1.0, as rounding may leave a unit vector, still converts to full scale; three
  // steps above is refused.
  const double above = std::nextafter(1.0, 2.0);
  EXPECT_EQ(converted({{above, 0}}), (std::vector<std::int32_t>{131071, 0}));
  const double beyond = std::nextafter(std::nextafter(above, 2.0), 2.0);
  EXPECT_THROW(converted({{beyond, 0}}), QVOutOfRangeException);
}

}  // namespace
}  // namespace qvn
