/*
 * Computes spectra of a demodulator sample stream from a ring of its latest values, with short
 * transforms while the ring fills and overlapping full-length ones afterwards. Appended samples
 * first settle the time stamp spacing and then enter the ring. Next, decideTransform() picks the
 * length n_ and tells whether a spectrum is due, doFFT() windows and transforms that many values,
 * and fillSpectrum() scales the bins into a record. The calls need that order, because each step
 * reads members the one before it left. A gap in the stream starts again from the short lengths.
 */
#include "modules/zoom_fft/binary_fft.hpp"

#include <cmath>
#include <memory>
#include <string>

#include "dsp/demodulator_filter.hpp"
#include "dsp/fft_window.hpp"
#include "foundation/exception.hpp"
#include "nodedata/event_path.hpp"
#include "nodedata/result_waves.hpp"

namespace qvn::detail {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr std::int64_t kComplexMode = 0;
constexpr std::int64_t kAmplitudeMode = 1;
constexpr std::int64_t kPhaseMode = 2;
constexpr std::int64_t kFrequencyMode = 3;
constexpr std::int64_t kPhaseDerivativeMode = 4;

constexpr std::uint8_t kFullLengthFlag = 8;
constexpr std::uint8_t kAbsoluteFlag = 4;

}  // namespace

BinaryFFT::BinaryFFT(std::uint64_t bit, std::int64_t mode, bool absolute, double overlap,
                     double timeConstant, std::int64_t order, double timeBase,
                     std::int32_t windowKind)
    : bit_(bit),
      mode_(mode),
      absolute_(absolute),
      overlap_(overlap),
      timeConstant_(timeConstant),
      order_(order),
      timeBase_(timeBase),
      windowKind_(windowKind),
      fullLength_(0) {
  // Checked before the shift below, which is undefined for a count of 64 or more.
  if (bit > kMaxBit) {
    BOOST_THROW_EXCEPTION(QVAPIException("A zoom FFT of 2^'" + std::to_string(bit) +
                                         "' points is above the largest of 2^24."));
  }
  fullLength_ = std::uint64_t{1} << bit;
  ring_.reserve(fullLength_);
}

void BinaryFFT::reset() {
  level_ = 4;
  lastTimestamp_ = 0;
  spacingKnown_ = false;
  writePosition_ = 0;
  fullLengthTransform_ = false;
  newData_ = false;
  newSamples_ = 0;
  ring_.clear();
}

void BinaryFFT::appendSamples(const QVEvent& event) {
  requireEventCount(event, sizeof(QVDemodSample));
  if (event.count == 0) {
    return;
  }
  appendSamples(static_cast<const QVDemodSample*>(static_cast<const void*>(event.data)),
                event.count);
}

void BinaryFFT::appendSamples(const QVDemodSample* samples, std::uint64_t count) {
  if (count == 0) {
    return;
  }
  // Runs before the values are stored, since it needs the previous block's last stamp and may
  // clear the ring.
  learnSpacing(samples, count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const QVDemodSample& s = samples[i];
    storeValue(mode_ == kFrequencyMode ? std::complex<double>(s.frequency, 0.0)
                                       : std::complex<double>(s.x, s.y));
  }
  newSamples_ += count;
  lastTimestamp_ = samples[count - 1].timestamp;
  lastFrequency_ = samples[count - 1].frequency;
  newData_ = spacingKnown_;
}

void BinaryFFT::learnSpacing(const QVDemodSample* samples, std::uint64_t count) {
  const std::uint64_t last = samples[count - 1].timestamp;
  if (spacingKnown_) {
    // Only the end of the block is checked: with a spacing of 100 and a last stamp of 1000, eight
    // samples must end at 1800. Otherwise the ring is cleared, this block is stored with the
    // spacing unknown, and the next block learns it from the step between the two.
    if (count * sampleSpacing_ != last - lastTimestamp_) {
      reset();
    }
    return;
  }
  if (lastTimestamp_ != 0) {
    sampleSpacing_ = samples[0].timestamp - lastTimestamp_;
  } else if (count > 1) {
    sampleSpacing_ = samples[1].timestamp - samples[0].timestamp;
  } else {
    return;
  }
  spacingKnown_ = sampleSpacing_ != 0;
}

void BinaryFFT::storeValue(std::complex<double> value) {
  if (ring_.size() < fullLength_) {
    ring_.push_back(value);
    return;
  }
  // Once the ring is full, writePosition_ marks the oldest value; until then it is 0. Either way
  // input(0) is the oldest value held.
  ring_[writePosition_] = value;
  if (++writePosition_ == fullLength_) {
    writePosition_ = 0;
  }
}

bool BinaryFFT::decideTransform() {
  // Each length below the full one is used once, on the oldest values held. With bit_ at 10,
  // successive calls give 16, 32 and so on up to 512, then the code below takes over with 1024.
  if (level_ < bit_) {
    fullLengthTransform_ = false;
    const std::uint64_t length = std::uint64_t{1} << level_;
    if (ring_.size() < length) {
      return false;
    }
    n_ = length;
    ++level_;
    return true;
  }
  n_ = std::uint64_t{1} << level_;
  // For 1024 points and an overlap of 0.5, 512 new samples are needed. An overlap of 1 needs none,
  // and then newData_, which doFFT() clears, still holds the next spectrum back until another
  // append.
  const bool due = newData_ && ring_.size() >= n_ &&
                   static_cast<double>(newSamples_) >=
                       (1.0 - overlap_) * static_cast<double>(fullLength_);
  if (due) {
    newSamples_ = 0;
  }
  fullLengthTransform_ = due;
  return due;
}

const std::complex<double>& BinaryFFT::input(std::uint64_t i) const {
  const std::uint64_t position = writePosition_ + i;
  return ring_[position < ring_.size() ? position : position - ring_.size()];
}

std::vector<double> BinaryFFT::detrendedPhases() const {
  std::vector<double> phases(n_);
  double previous = std::arg(input(0));
  double offset = 0.0;
  for (std::uint64_t i = 0; i < n_; ++i) {
    const double raw = std::arg(input(i));
    const double step = raw - previous;
    // A raw step from 3.0 to -3.0 is -6.0, so 2 pi is added and the phase goes on at about 3.28.
    // The step is taken between raw angles, so it cannot exceed 2 pi and one correction is enough.
    if (step < -kPi) {
      offset += 2.0 * kPi;
    } else if (step > kPi) {
      offset -= 2.0 * kPi;
    }
    phases[i] = raw + offset;
    previous = raw;
  }
  const double first = phases[0];
  // Removing the line through the first and last phase leaves both ends at 0. It needs n_ of at
  // least 2.
  const double slope = (phases[n_ - 1] - first) / static_cast<double>(n_ - 1);
  for (std::uint64_t i = 0; i < n_; ++i) {
    phases[i] = phases[i] - first - static_cast<double>(i) * slope;
  }
  return phases;
}

void BinaryFFT::doFFT() {
  if (mode_ < kComplexMode || mode_ > kPhaseDerivativeMode) {
    BOOST_THROW_EXCEPTION(QVAPIException("Illegal mode setting for zoom FFT."));
  }
  binSpacing_ = 1.0 / (static_cast<double>(n_) * timeBase_ * static_cast<double>(sampleSpacing_));
  // Full-length spectra all take the same window: it is made once.
  if (!window_ || window_->size() != n_) {
    window_.reset();
    window_ = makeFftWindow(windowKind_, n_);
  }
  const FftWindow* window = window_.get();
  scale_ = 1.0 / (window->coherentGain() * static_cast<double>(n_));
  enbw_ = window->equivalentNoiseBandwidth();
  if (mode_ == kComplexMode) {
    complexPlan_.resize(n_);
    for (std::uint64_t i = 0; i < n_; ++i) {
      complexPlan_.setInput(i, window->coefficient(i) * input(i));
    }
    complexPlan_.execute();
  } else {
    realPlan_.resize(n_);
    if (mode_ == kPhaseMode || mode_ == kPhaseDerivativeMode) {
      const std::vector<double> phases = detrendedPhases();
      for (std::uint64_t i = 0; i < n_; ++i) {
        realPlan_.setInput(i, window->coefficient(i) * phases[i]);
      }
    } else {
      for (std::uint64_t i = 0; i < n_; ++i) {
        const double value = mode_ == kAmplitudeMode ? std::abs(input(i)) : input(i).real();
        realPlan_.setInput(i, window->coefficient(i) * value);
      }
    }
    realPlan_.execute();
  }
  newData_ = false;
}

void BinaryFFT::fillSpectrum(CoreSpectrumWave& record) {
  const bool complexMode = mode_ == kComplexMode;
  const auto& output = complexMode ? complexPlan_.output() : realPlan_.output();
  const std::uint64_t outputs = output.size();
  // A complex spectrum leaves out the bin at index half. With 8 outputs, bins 5 to 7 are written
  // first, at -3 to -1 bin spacings, then bins 0 to 3, so the 7 points rise in frequency.
  const std::uint64_t points = complexMode ? outputs - 1 : outputs;
  const std::uint64_t half = complexMode ? outputs / 2 : outputs;
  record.resize(points);
  filterResponse_.update(timeConstant_, static_cast<std::uint64_t>(order_), binSpacing_, half);
  const double center = absolute_ ? lastFrequency_ : 0.0;
  std::vector<double>& grid = record.signal("grid");
  std::vector<double>& filter = record.signal("filter");
  std::vector<double>& x = record.signal("x");
  std::vector<double>& y = record.signal("y");
  std::vector<double>& r = record.signal("r");
  std::uint64_t point = 0;
  const auto write = [&](const std::complex<double>& bin, double factor, double frequency,
                         double response) {
    x[point] = bin.real() * factor;
    y[point] = bin.imag() * factor;
    r[point] = std::hypot(x[point], y[point]);
    grid[point] = frequency + center;
    filter[point] = response;
    ++point;
  };
  if (complexMode) {
    for (std::uint64_t p = 0; p + 1 < half; ++p) {
      write(output[half + 1 + p], scale_,
            (static_cast<double>(p) - static_cast<double>(half) + 1.0) * binSpacing_,
            filterResponse_.at(half - 1 - p));
    }
  }
  for (std::uint64_t k = 0; k < half; ++k) {
    const double frequency = static_cast<double>(k) * binSpacing_;
    double factor = k == 0 ? scale_ : 2.0 * scale_;
    if (mode_ == kPhaseDerivativeMode) {
      // A phase tone of amplitude A at frequency f changes by at most 2 pi f A radians per second,
      // which is f times A in hertz.
      factor *= frequency;
    } else if (complexMode) {
      // Both signs of frequency are written in this mode, so no bin is doubled.
      factor = scale_;
    }
    write(output[k], factor, frequency, filterResponse_.at(k));
  }

  record.flags = static_cast<std::uint8_t>((fullLengthTransform_ ? kFullLengthFlag : 0) |
                                           (absolute_ ? kAbsoluteFlag : 0));
  record.sampleformat = 1;
  record.spectrummode = static_cast<std::uint8_t>(mode_);
  record.window = static_cast<std::uint8_t>(windowKind_);
  record.bandwidth = DemodulatorFilter{static_cast<std::uint64_t>(order_)}
                         .timeConstantToBandwidthNep(timeConstant_);
  record.rate = sampleSpacing_ == 0
                    ? 0.0
                    : 1.0 / (static_cast<double>(sampleSpacing_) * timeBase_);
  record.center = lastFrequency_;
  record.resolution = binSpacing_;
  // The filter's attenuation at the highest bin in decibels: a response of 0.01 gives 40. The test
  // keeps half - 1 from wrapping around.
  record.aliasingreject = half == 0 ? 0.0 : -20.0 * std::log10(filterResponse_.at(half - 1));
  record.nenbw = enbw_;
  record.overlap = overlap_;
  record.timestamp = lastTimestamp_;
}

}  // namespace qvn::detail
