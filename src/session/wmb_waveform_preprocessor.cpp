/*
 * Checks and converts a waveform in two passes over the same bytes, so that a bad element throws
 * before the result is built. Element i of the input gives entries 2i and 2i+1 of the result, real
 * part first, each scaled by 131071 and rounded.
 */
#include "session/wmb_waveform_preprocessor.hpp"

#include <cmath>
#include <complex>
#include <cstring>

#include "foundation/exception.hpp"
#include "qvn/qv_types.h"

namespace qvn {
namespace {

constexpr double kFullScale = 131071.0;
// Two steps above 1, so that values rounding pushed a hair over 1 pass.
constexpr double kMaxSquaredMagnitude = 1.0000000000000004;

std::complex<double> elementAt(const std::uint8_t* data, std::uint64_t index) {
  // The index counts elements of 16 bytes: index 2 starts at byte 32. memcpy asks no alignment of
  // the buffer.
  double parts[2];
  std::memcpy(parts, data + index * sizeof(parts), sizeof(parts));
  return {parts[0], parts[1]};
}

std::int32_t toFullScale(double part) {
  // Halves round away from zero: 0.5 gives 65535.5 and so 65536, -1 gives -131071. The slack in
  // the circle check is too small to lift a part beyond 131071.
  return static_cast<std::int32_t>(std::round(part * kFullScale));
}

}  // namespace

PreprocessedVector WmbWaveformPreprocessor::validate(const std::uint8_t* data,
                                                     std::uint32_t elementType,
                                                     std::uint64_t count) const {
  if (elementType != QV_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) {
    BOOST_THROW_EXCEPTION(
        QVTypeMismatchException("The vector elements for WMB waveforms must be of type complex."));
  }
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::complex<double> element = elementAt(data, i);
    const double squared = element.real() * element.real() + element.imag() * element.imag();
    // Written so that NaN fails as well: it compares false.
    if (!(squared <= kMaxSquaredMagnitude)) {
      BOOST_THROW_EXCEPTION(QVOutOfRangeException(
          "The vector elements for WMB waveforms must be within the unit circle."));
    }
  }
  PreprocessedVector result(QV_VECTOR_ELEMENT_TYPE_UINT32);
  result.reserve(2 * count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::complex<double> element = elementAt(data, i);
    const std::int32_t parts[2] = {toFullScale(element.real()), toFullScale(element.imag())};
    result.append(&parts[0]);
    result.append(&parts[1]);
  }
  return result;
}

const WmbWaveformPreprocessor& wmbWaveformPreprocessor() {
  static const WmbWaveformPreprocessor instance;
  return instance;
}

}  // namespace qvn
