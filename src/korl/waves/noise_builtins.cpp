/*
 * Builds signals from random draws, from a shift register or from constant values. Each built-in
 * checks its argument count, converts its arguments from left to right and then fills and returns
 * a Signal. The two Gaussian built-ins share gaussianNoise and differ in their source of uniform
 * numbers: randomGauss moves the thread's engine, so its samples depend on earlier draws, while
 * rand seeds its own generator afresh and repeats itself. Loops fed by the engine can stop early
 * through stopRequested and then return the samples made so far.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>

#include "foundation/utils/huge_pages.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/common/random_engine.hpp"
#include "korl/common/state_changes.hpp"
#include "korl/waves/waveform_generator.hpp"

namespace qvn::korl {
namespace {

constexpr std::size_t kCancelPollInterval = 65536;
constexpr double kTwoToMinus64 = 0x1p-64;

WaveformGeneratorException wrongNoiseArity(const std::string& name, std::size_t expected,
                                           std::size_t given) {
  return WaveformGeneratorException(ErrorMessages::format(88, name, expected, given));
}

// Normal numbers by the polar method, one pair per accepted draw; the
// second of a pair is kept for the next call.
class PolarNormal {
 public:
  template <class Uniform>
  double operator()(Uniform& uniform) {
    if (cached_) {
      cached_ = false;
      return cache_;
    }
    double x;
    double y;
    double s;
    do {
      x = 2.0 * uniform() - 1.0;
      y = 2.0 * uniform() - 1.0;
      // s is the squared distance from the origin. Points on or outside the unit circle are drawn
      // again, and so are pairs with a zero coordinate, which also keeps s = 0 away from the
      // logarithm and the division below.
      s = y * y + x * x;
    } while (!(s < 1.0 && x != 0.0 && y != 0.0));
    double f;
    if (s > 0.0001) {
      f = std::sqrt(-2.0 * std::log(s) / s);
    } else {
      // Scaled to keep ln(s) and the quotient exact for tiny pairs.
      const int e = std::ilogb(std::max(std::fabs(y), std::fabs(x)));
      // Dividing both by 2^e divides s by 4^e, so e x 2 ln 2 is added back to the logarithm. With
      // x = y = 2^-8, e is -8, the scaled s is 2, and ln 2 - 16 ln 2 gives the ln(2^-15) of the
      // unscaled pair. The factor left in f cancels against the scaled x and y.
      x = std::scalbn(x, -e);
      y = std::scalbn(y, -e);
      s = y * y + x * x;
      f = std::sqrt(-2.0 * (std::log(s) + e * 1.3862943611198906) / s);
    }
    cache_ = f * y;
    cached_ = true;
    return f * x;
  }

 private:
  double cache_ = 0.0;
  bool cached_ = false;
};

// A uniform number in [0, 1] from one output of the thread's engine. The
// draw moves the engine: the next draw differs.
double engineUniform() {
  // Called before each draw from the shared engine. The generator inside rand does not come
  // through here, so its draws are not noted.
  state_changes::note(0);
  return static_cast<double>(randomEngine()()) * kTwoToMinus64;
}

}  // namespace

// True when a cancel is seen at samples 0, 65536, 131072 and so on. The modulo test comes first,
// so other samples never reach the callback, and a null callback means the loop runs to its end.
bool WaveformGenerator::stopRequested(const std::shared_ptr<CancelCallback>& cancel,
                                      std::size_t sample) {
  return sample % kCancelPollInterval == 0 && cancel && cancel->isCancelled();
}

// Arguments are length, optional amplitude, mean and deviation. The PolarNormal is local, so the
// spare number left after an odd count of draws is dropped and does not leak into the next call.
template <class Uniform>
Signal WaveformGenerator::gaussianNoise(const std::string& name, const std::vector<Value>& args,
                                        Uniform uniform, bool cancellable) {
  if (args.size() != 3 && args.size() != 4) {
    throw wrongNoiseArity(name, 3, args.size());
  }
  const bool withAmplitude = args.size() == 4;
  // One-based position of the mean, as the labels need it. The index meanAt - 1 therefore reads
  // the mean and the index meanAt reads the deviation after it.
  const std::size_t meanAt = withAmplitude ? 3 : 2;
  const std::uint32_t length = argToLength(args[0], argumentLabel(1, "length"), name);
  const double amplitude =
      withAmplitude ? argToAmplitude(args[1], argumentLabel(2, "amplitude"), name) : 1.0;
  const double mean = argToDouble(args[meanAt - 1], argumentLabel(meanAt, "mean"), name);
  const double deviation =
      argToDouble(args[meanAt], argumentLabel(meanAt + 1, "standard deviation"), name);
  const std::shared_ptr<CancelCallback> cancel = cancellable ? cancelCallback.lock() : nullptr;
  Signal result(length);
  PolarNormal normal;
  for (std::size_t i = 0; i < length && !stopRequested(cancel, i); ++i) {
    // The amplitude scales the mean as well as the spread: a draw of 1 with deviation 0.1, mean
    // 0.2 and amplitude 0.5 gives 0.15.
    result.append((normal(uniform) * deviation + mean) * amplitude, 0);
  }
  // A cancelled loop leaves fewer samples than requested, so the length is taken from what was
  // really appended.
  result.length = result.samples.size();
  return result;
}

Signal WaveformGenerator::randomGauss(const std::vector<Value>& args) {
  return gaussianNoise("randomGauss", args, engineUniform, true);
}

Signal WaveformGenerator::rand(const std::vector<Value>& args) {
  // The fixed seed is made anew on each call, so equal arguments give equal samples. The lambda
  // holds a reference, so copies of it advance this one generator.
  std::mt19937 generator(5489);
  const auto uniform = [&generator] {
    // The first draw supplies the low 32 bits and the second the high 32. Separate statements fix
    // that order; inside one expression the compiler could swap the draws and change the sequence.
    const double first = generator();
    const double second = generator();
    return (first + second * 4294967296.0) * kTwoToMinus64;
  };
  return gaussianNoise("rand", args, uniform, false);
}

Signal WaveformGenerator::randomUniform(const std::vector<Value>& args) {
  if (args.size() != 1 && args.size() != 2) {
    throw wrongNoiseArity("randomUniform", 1, args.size());
  }
  const std::uint32_t length = argToLength(args[0], argumentLabel(1, "length"), "randomUniform");
  const double amplitude =
      args.size() == 2 ? argToAmplitude(args[1], argumentLabel(2, "amplitude"), "randomUniform")
                       : 1.0;
  const double low = -amplitude;
  const double high = amplitude;
  const std::shared_ptr<CancelCallback> cancel = cancelCallback.lock();
  Signal result(length);
  for (std::size_t i = 0; i < length && !stopRequested(cancel, i); ++i) {
    // Maps [0, 1] onto [-amplitude, amplitude]: amplitude 0.5 and a draw of 0.75 give 1.0 x 0.75 -
    // 0.5 = 0.25.
    result.append((high - low) * engineUniform() + low, 0);
  }
  result.length = result.samples.size();
  return result;
}

Signal WaveformGenerator::lfsrGaloisMarker(const std::vector<Value>& args) {
  const std::string name = "lfsrGaloisMarker";
  if (args.size() != 4) {
    throw wrongNoiseArity(name, 4, args.size());
  }
  const std::uint32_t count = argToLength(args[0], argumentLabel(1, "samples"), name);
  const std::string bitLabel = argumentLabel(2, "markerBit");
  const std::uint32_t markerBit = argToUint(args[1], bitLabel, name);
  if (markerBit != 1 && markerBit != 2) {
    throw WaveformGeneratorException(ErrorMessages::format(97, markerBit, bitLabel));
  }
  const std::uint32_t polynomial = argToUint(args[2], argumentLabel(3, "polynomial"), name);
  const std::string initialLabel = argumentLabel(4, "initial");
  std::uint32_t state = argToUint(args[3], initialLabel, name);
  // A zero state shifts to zero and never applies the polynomial, so the marker would stay off for
  // the whole signal.
  if (state == 0) {
    throw WaveformGeneratorException(ErrorMessages::format(98, initialLabel));
  }
  Signal result(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // The low bit is the output and must be read before the shift drops it. With state 1 and
    // polynomial 6 the states run 1, 6, 3, 7, 5, 4, 2 and back to 1, giving the outputs 1, 0, 1,
    // 1, 1, 0, 0.
    const bool out = (state & 1u) != 0;
    state >>= 1;
    if (out) {
      state ^= polynomial;
    }
    result.append(0.0, out ? static_cast<std::uint8_t>(markerBit) : 0);
  }
  return result;
}

Signal WaveformGenerator::markerWave(const std::vector<Value>& args, const std::string& name,
                                     const char* countParameter, const char* valueParameter) {
  if (args.size() != 2) {
    throw wrongNoiseArity(name, 2, args.size());
  }
  const std::uint32_t count = argToLength(args[0], argumentLabel(1, countParameter), name);
  std::int32_t value = argToInt(args[1], argumentLabel(2, valueParameter), 2, name);
  // Only the two lowest bits are kept, so 5 becomes 1 and -1 becomes 3. The warning comes before
  // the masking because it reports both values.
  if ((value & ~3) != 0) {
    warn(ErrorMessages::format(96, value, value & 3, name));
    value &= 3;
  }
  const auto marker = static_cast<std::uint8_t>(value);
  return Signal(filledLarge(count, 0.0), filledLarge(count, marker),
                std::vector<std::uint8_t>{marker});
}

Signal WaveformGenerator::marker(const std::vector<Value>& args) {
  return markerWave(args, "marker", "samples", "markerValue");
}

Signal WaveformGenerator::mask(const std::vector<Value>& args) {
  return markerWave(args, "mask", "length", "mask");
}

Signal WaveformGenerator::ones(const std::vector<Value>& args) {
  if (args.size() != 1) {
    throw wrongNoiseArity("ones", 1, args.size());
  }
  const std::uint32_t length = argToLength(args[0], argumentLabel(1, "length"), "ones");
  return Signal(filledLarge(length, 1.0), 1);
}

Signal WaveformGenerator::placeholder(const std::vector<Value>& args) {
  if (args.empty() || args.size() > 3) {
    throw WaveformGeneratorException(ErrorMessages::format(88, "placeholder", "1 to 3", args.size()));
  }
  const std::uint32_t length = argToLength(args[0], argumentLabel(1, "samples"), "placeholder", false);
  const std::int32_t marker0 =
      args.size() >= 2 ? argToInt(args[1], argumentLabel(2, "marker0"), 2, "placeholder") : 0;
  const std::int32_t marker1 =
      args.size() >= 3 ? argToInt(args[2], argumentLabel(3, "marker1"), 3, "placeholder") : 0;
  // Any nonzero argument sets its bit, unlike markerWave, which masks the value: marker0 = 4 sets
  // bit 1 here.
  const auto bits = static_cast<std::uint8_t>((marker0 != 0 ? 1 : 0) | (marker1 != 0 ? 2 : 0));
  return Signal::placeholder(length, {bits});
}

}  // namespace qvn::korl
