/*
 * Computes the weight tables of the FFT window kinds and picks a kind by its numeric code. Each
 * computed kind passes its formula to the base class's fill, which runs it once per index during
 * construction. Later reads only look up the table, while the rectangular kind stores just its
 * length.
 */
#include "dsp/fft_window.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "foundation/exception.hpp"

namespace qvn {
namespace {

constexpr double kHalfPi = 1.5707963267948966;
constexpr double k2Pi = 6.283185307179586;
constexpr double k4Pi = 12.566370614359172;
constexpr double k6Pi = 18.84955592153876;
constexpr double k8Pi = 25.132741228718345;

// The coefficient loop counts with 32 bits.
std::uint64_t checkedLength(std::uint64_t length) {
  // A longer length would be cut to 32 bits in fill, leaving the rest of the table at zero.
  if (length > std::numeric_limits<std::uint32_t>::max()) {
    BOOST_THROW_EXCEPTION(QVAPIException("FFT window length '" + std::to_string(length) +
                                         "' is too large; the limit is 4294967295."));
  }
  return length;
}

}  // namespace

// Dividing by length - 1 puts the last index at i * step = 1, so both end points belong to the
// window: a Hann window of 5 has step 0.25 and weights 0, 0.5, 1, 0.5, 0. The length is checked
// before the table is allocated.
BasicFftWindow::BasicFftWindow(std::uint64_t length)
    : step_(length >= 2 ? 1.0 / static_cast<double>(length - 1) : 1.0),
      coefficients_(checkedLength(length), 0.0) {}

RectangularWindow::RectangularWindow(std::uint64_t length) : size_(checkedLength(length)) {}

HannWindow::HannWindow(std::uint64_t length) : BasicFftWindow(length) {
  fill([](double i, double step) { return (1.0 - std::cos(i * k2Pi * step)) * 0.5; });
}

HammingWindow::HammingWindow(std::uint64_t length) : BasicFftWindow(length) {
  // The factor is 1 - 0.54 as computed in double, not the double nearest 0.46.
  fill([](double i, double step) { return 0.54 - 0.45999999999999996 * std::cos(i * k2Pi * step); });
}

BlackmanHarrisWindow::BlackmanHarrisWindow(std::uint64_t length) : BasicFftWindow(length) {
  fill([](double i, double step) {
    return ((0.35875 - 0.48829 * std::cos(i * k2Pi * step)) + 0.14128 * std::cos(i * k4Pi * step)) -
           0.01168 * std::cos(i * k6Pi * step);
  });
}

FlatTopWindow::FlatTopWindow(std::uint64_t length) : BasicFftWindow(length) {
  // The ends come out slightly negative, about -0.00042, and the middle at about 1.
  fill([](double i, double step) {
    return (((0.21557895 - 0.41663158 * std::cos(i * k2Pi * step)) +
             0.277263158 * std::cos(i * k4Pi * step)) -
            0.083578947 * std::cos(i * k6Pi * step)) +
           0.006947368 * std::cos(i * k8Pi * step);
  });
}

ExponentialWindow::ExponentialWindow(std::uint64_t length) : BasicFftWindow(length) {
  // Rises from 1 at the first sample to about e at the last, so weights exceed 1.
  fill([](double i, double step) { return std::exp(i * step); });
}

CosineWindow::CosineWindow(std::uint64_t length) : BasicFftWindow(length) {
  // A quarter period only: the weights fall from 1 to about 0 and are not symmetric.
  fill([](double i, double step) { return std::cos(i * kHalfPi * step); });
}

CosineSquareWindow::CosineSquareWindow(std::uint64_t length) : BasicFftWindow(length) {
  fill([](double i, double step) {
    const double c = std::cos(i * kHalfPi * step);
    return c * c;
  });
}

std::unique_ptr<FftWindow> makeFftWindow(std::int32_t kind, std::uint64_t length) {
  // The enum has a fixed underlying type, so casting any code is defined; codes without a case,
  // such as 5, leave the switch and reach the throw.
  switch (static_cast<FftWindowType>(kind)) {
    case FftWindowType::rectangular:
      return std::make_unique<RectangularWindow>(length);
    case FftWindowType::hann:
      return std::make_unique<HannWindow>(length);
    case FftWindowType::hamming:
      return std::make_unique<HammingWindow>(length);
    case FftWindowType::blackmanHarris:
      return std::make_unique<BlackmanHarrisWindow>(length);
    case FftWindowType::flatTop:
      return std::make_unique<FlatTopWindow>(length);
    case FftWindowType::exponential:
      return std::make_unique<ExponentialWindow>(length);
    case FftWindowType::cos:
      return std::make_unique<CosineWindow>(length);
    case FftWindowType::cosSquared:
      return std::make_unique<CosineSquareWindow>(length);
  }
  BOOST_THROW_EXCEPTION(QVAPIException("Unknown FFT window function."));
}

}  // namespace qvn
