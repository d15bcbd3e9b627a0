#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

#include "dsp/demod_filter_response.hpp"
#include "dsp/fft_window.hpp"
#include "dsp/fftw_plan.hpp"
#include "qvn/qv_types.h"

namespace qvn {

struct CoreSpectrumWave;

namespace detail {

// The spectrum engine of one demodulator: a ring of the newest 2^bit
// demodulator values and transforms of growing length (16, 32, ... points
// after every start or gap, then the full 2^bit with the given overlap), so
// that a coarse spectrum is there early. Used by one thread at a time.
class BinaryFFT {
 public:
  // The largest bit an engine takes: 2^24 points, the largest transform of
  // the signal helpers.
  static constexpr std::uint64_t kMaxBit = 24;

  // Throws QVAPIException naming bit above kMaxBit.
  BinaryFFT(std::uint64_t bit, std::int64_t mode, bool absolute, double overlap,
            double timeConstant, std::int64_t order, double timeBase, std::int32_t windowKind);

  // Back to growing with an empty ring; the sample spacing, time constant
  // and order are kept.
  void reset();
  // Appends a run of samples (at least one). A run that does not continue
  // the stream at the learned spacing starts the engine over first.
  void appendSamples(const QVDemodSample* samples, std::uint64_t count);
  // The event's demodulator samples (value type 3).
  void appendSamples(const QVEvent& event);
  // Whether a transform is due after the last append; sets its length.
  bool decideTransform();
  // The transform of the decided length over the oldest values of the ring.
  // Throws QVAPIException for a mode outside 0 to 4.
  void doFFT();
  // Writes the last transform into the record, resizing it.
  void fillSpectrum(CoreSpectrumWave& record);

  void setTimeConstant(double timeConstant) { timeConstant_ = timeConstant; }
  void setOrder(std::int64_t order) { order_ = order; }

  // The length of the transform being made; 0 before the first decision.
  std::uint64_t currentLength() const { return n_; }
  std::uint64_t fullLength() const { return fullLength_; }
  bool isFullLength() const { return fullLengthTransform_; }
  std::uint64_t ringSize() const { return ring_.size(); }

 private:
  void learnSpacing(const QVDemodSample* samples, std::uint64_t count);
  void storeValue(std::complex<double> value);
  // Input i of the transform (oldest value first).
  const std::complex<double>& input(std::uint64_t i) const;
  // The phases of the inputs, unwrapped, less the line through the first and last.
  std::vector<double> detrendedPhases() const;

  ComplexToComplexDoubleFft complexPlan_;
  RealToComplexDoubleFft realPlan_;
  std::uint64_t bit_;
  std::int64_t mode_;
  bool absolute_;
  double overlap_;
  double timeConstant_;
  std::int64_t order_;
  double timeBase_;
  std::int32_t windowKind_;
  std::uint64_t fullLength_;
  std::uint64_t writePosition_ = 0;
  double binSpacing_ = 0.0;
  std::uint64_t sampleSpacing_ = 0;
  bool spacingKnown_ = false;
  double scale_ = 1.0;
  double enbw_ = 1.0;
  std::uint64_t newSamples_ = 0;
  std::uint64_t level_ = 4;
  std::uint64_t n_ = 0;
  bool fullLengthTransform_ = false;
  bool newData_ = false;
  DemodFilterResponse filterResponse_;
  std::unique_ptr<FftWindow> window_;
  std::vector<std::complex<double>> ring_;
  std::uint64_t lastTimestamp_ = 0;
  double lastFrequency_ = 0.0;
};

}  // namespace detail
}  // namespace qvn
