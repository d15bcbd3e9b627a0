#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace qvn {

// Window kind codes; they are the option values of the modules' window
// parameters.
enum class FftWindowType : std::int32_t {
  rectangular = 0,
  hann = 1,
  hamming = 2,
  blackmanHarris = 3,
  flatTop = 4,
  exponential = 16,
  cos = 17,
  cosSquared = 18,
};

// The weights by which a spectrum processor multiplies a block of samples
// before the transform. Immutable once made, so one window may be shared by
// threads. Lengths of 2^32 or more are refused on construction.
class FftWindow {
 public:
  virtual ~FftWindow() = default;
  // No bounds check: callers stay below size().
  virtual double coefficient(std::uint64_t index) const = 0;
  // The mean of the window, by which an amplitude spectrum is divided. A
  // constant of the kind, not computed from the coefficients.
  virtual double coherentGain() const = 0;
  // Equivalent noise bandwidth in FFT bins; a constant of the kind as well.
  virtual double equivalentNoiseBandwidth() const = 0;
  virtual std::uint64_t size() const = 0;
  virtual std::int32_t kind() const = 0;
};

// A window whose coefficients are computed once into a table.
class BasicFftWindow : public FftWindow {
 public:
  double coefficient(std::uint64_t index) const override { return coefficients_[index]; }
  std::uint64_t size() const override { return coefficients_.size(); }

 protected:
  // step is 1 / (length - 1), or 1 below two coefficients.
  explicit BasicFftWindow(std::uint64_t length);

  // coefficients[i] = formula(i, step), i counted with 32 bits.
  template <class Formula>
  void fill(Formula formula) {
    const auto n = static_cast<std::uint32_t>(coefficients_.size());
    for (std::uint32_t i = 0; i < n; ++i) {
      coefficients_[i] = formula(static_cast<double>(i), step_);
    }
  }

 private:
  double step_;
  std::vector<double> coefficients_;
};

class RectangularWindow : public FftWindow {
 public:
  explicit RectangularWindow(std::uint64_t length);
  double coefficient(std::uint64_t) const override { return 1.0; }
  double coherentGain() const override { return 1.0; }
  double equivalentNoiseBandwidth() const override { return 1.0; }
  std::uint64_t size() const override { return size_; }
  std::int32_t kind() const override { return 0; }

 private:
  std::uint64_t size_;
};

// The computed kinds. Each formula is evaluated in the order its brackets
// give, so that coefficients match those the instruments' software has always
// produced, bit for bit.
#define QVN_FFT_WINDOW(Name, code, gain, enbw)                                      \
  class Name : public BasicFftWindow {                                              \
   public:                                                                          \
    explicit Name(std::uint64_t length);                                            \
    double coherentGain() const override { return gain; }                          \
    double equivalentNoiseBandwidth() const override { return enbw; }              \
    std::int32_t kind() const override { return code; }                             \
  }

QVN_FFT_WINDOW(HannWindow, 1, 0.5, 1.5);
QVN_FFT_WINDOW(HammingWindow, 2, 0.54, 1.36282579);
QVN_FFT_WINDOW(BlackmanHarrisWindow, 3, 0.35875, 2.00435295);
QVN_FFT_WINDOW(FlatTopWindow, 4, 0.21557895, 3.77024645);
QVN_FFT_WINDOW(ExponentialWindow, 16, 1.71828183, 1.08197671);
QVN_FFT_WINDOW(CosineWindow, 17, 0.63661977, 1.23370055);
QVN_FFT_WINDOW(CosineSquareWindow, 18, 0.5, 1.5);

#undef QVN_FFT_WINDOW

// The window of the kind code; throws QVAPIException "Unknown FFT window
// function." for any other code.
std::unique_ptr<FftWindow> makeFftWindow(std::int32_t kind, std::uint64_t length);

}  // namespace qvn
