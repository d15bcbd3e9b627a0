/*
 * Computes deterministic waveforms: constants, ramps, periodic shapes, pulses, windows and chirps.
 * Most built-ins first have readPeriodic, readPulse or readWindow turn the argument list into a
 * small struct, settling where the optional amplitude shifts later arguments, and then hand a
 * formula to sampleByIndex, which evaluates it once per sample index. The formulas depend on the
 * index alone and carry nothing from one sample to the next. Values that would make a formula
 * divide zero by zero are either rejected before sampling or given their limit inside the formula.
 */
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "foundation/utils/huge_pages.hpp"
#include "korl/common/compiler_exceptions.hpp"
#include "korl/common/error_messages.hpp"
#include "korl/waves/waveform_generator.hpp"

namespace qvn::korl {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;

// A one-channel signal of sample(i) for i = 0 .. length - 1, zero markers.
template <class Sample>
Signal sampleByIndex(std::size_t length, Sample sample) {
  Signal signal(length);
  for (std::size_t i = 0; i < length; ++i) {
    signal.append(sample(static_cast<double>(i)), 0);
  }
  return signal;
}

// amplitude x f(i x 2 periods pi / length + phase).
Signal sinusoid(std::uint32_t length, double amplitude, double phase, double periods,
                double (*f)(double)) {
  // Sample i takes its angle directly from i, so rounding errors do not pile up along the signal.
  // With length 8, one period and phase 0, sample 2 is at pi / 2, the crest of a sine.
  const double step = 2.0 * periods * kPi;
  const double n = length;
  return sampleByIndex(length, [&](double i) { return amplitude * f(i * step / n + phase); });
}

WaveformGeneratorException arityError(const std::string& name, std::size_t expected,
                                      std::size_t given) {
  return WaveformGeneratorException(ErrorMessages::format(88, name, expected, given));
}

// The position as an unsigned 32-bit sample index lies past the end; a
// position of -1 or below counts as past it, like the index it wraps to.
bool beyondLength(double position, std::uint32_t length) {
  // Truncation goes toward zero, so -0.5 counts as index 0 and is accepted. For length 100, 100.7
  // truncates to 100 and still passes, while 101 does not.
  const double truncated = std::trunc(position);
  return truncated <= -1.0 || truncated > length;
}

// The root-raised-cosine pulse of roll-off beta at t, continuous wherever
// its quotient is 0 / 0.
double rootRaisedCosine(double t, double beta) {
  // At the centre the quotient is 0 / 0, so its limit is returned. The pulse is not scaled to a
  // peak of 1: beta 0.5 gives 0.637 + 0.5 = 1.137.
  if (t == 0.0) {
    return 4.0 * beta / kPi + (1.0 - beta);
  }
  const double bt = 4.0 * beta * t;
  const double denominator = (1.0 - bt * bt) * kPi * t;
  // At t = 1 / (4 beta) on either side bt is 1 or -1 and the denominator vanishes, so the limit is
  // used; its two weights are 1 + 2 / pi and 1 - 2 / pi. For beta 0.5 this is t = 0.5, with value
  // about 0.579. The last test catches a product that rounds to zero without t matching exactly.
  // With beta 0 the comparisons are against infinity, and the quotient below becomes sin(pi t) /
  // (pi t).
  if (t == 1.0 / (4.0 * beta) || t == -1.0 / (4.0 * beta) || denominator == 0.0) {
    const double angle = kPi / (4.0 * beta);
    return beta / std::sqrt(2.0) *
           (1.6366197723675815 * std::sin(angle) + 0.3633802276324186 * std::cos(angle));
  }
  return (bt * std::cos(kPi * t * (1.0 + beta)) + std::sin(kPi * t * (1.0 - beta))) /
         denominator;
}

}  // namespace

// Arguments shared by the sinusoids, sawtooth and triangle. The phase is in radians, and periods
// counts cycles over the whole length; it may be fractional or zero but not negative.
struct WaveformGenerator::Periodic {
  std::uint32_t length;
  double amplitude;
  double phase;
  double periods;
};

// Arguments shared by the pulse shapes, with position counted in samples. The label and one-based
// position of the shape argument travel along so that a caller that must refuse zero can still
// name the argument in its error.
struct WaveformGenerator::Pulse {
  std::uint32_t length;
  double amplitude;
  double position;
  double shape;  // sigma or beta
  std::string shapeLabel;
  std::size_t shapePosition;
  double width;
};

// Arguments shared by the windows. The alpha stays 0 for those that take none.
struct WaveformGenerator::Window {
  std::uint32_t length;
  double amplitude;
  double alpha;
};

Signal WaveformGenerator::zeros(const std::vector<Value>& args) {
  if (args.size() != 1) {
    throw arityError("zeros", 1, args.size());
  }
  const std::uint32_t length = argToLength(args[0], argumentLabel(1, "length"), "zeros");
  return Signal(filledLarge(length, 0.0), 1);
}

Signal WaveformGenerator::rect(const std::vector<Value>& args) {
  if (args.size() != 2) {
    throw arityError("rect", 2, args.size());
  }
  const std::uint32_t length = argToLength(args[0], argumentLabel(1, "length"), "rect");
  const double value = argToAmplitude(args[1], argumentLabel(2, "value"), "rect");
  return Signal(filledLarge(length, value), 1);
}

Signal WaveformGenerator::ramp(const std::vector<Value>& args) {
  if (args.size() != 3) {
    throw arityError("ramp", 3, args.size());
  }
  const std::uint32_t length = argToLength(args[0], argumentLabel(1, "length"), "ramp");
  const double start = argToDouble(args[1], argumentLabel(2, "start level"), "ramp");
  const double end = argToDouble(args[2], argumentLabel(3, "end level"), "ramp");
  // Both levels are read as plain doubles, so the range -1 to 1 is enforced here, and the
  // exception carries the number of the offending argument.
  if (start > 1.0 || start < -1.0) {
    throw WaveformGeneratorValueException(ErrorMessages::format(84, "2", "ramp"), 2);
  }
  if (end > 1.0 || end < -1.0) {
    throw WaveformGeneratorValueException(ErrorMessages::format(84, "3", "ramp"), 3);
  }
  // Dividing by length - 1 makes the last sample land on the end level: 5 samples from 0 to 1 are
  // 0, 0.25, 0.5, 0.75 and 1. A single sample has no step to divide by and takes the end level.
  const double steps = static_cast<double>(length) - 1.0;
  return sampleByIndex(length, [&](double i) {
    return length > 1 ? i * (end - start) / steps + start : end;
  });
}

WaveformGenerator::Periodic WaveformGenerator::readPeriodic(const std::string& name,
                                                            const std::vector<Value>& args) {
  if (args.size() != 3 && args.size() != 4) {
    throw arityError(name, 3, args.size());
  }
  const bool withAmplitude = args.size() == 4;
  // Positions are one-based for the labels, hence the - 1 when indexing. Three arguments are
  // length, phase and periods; a fourth puts the amplitude second and moves the last two along by
  // one.
  const std::size_t phasePosition = withAmplitude ? 3 : 2;
  const std::size_t periodsPosition = phasePosition + 1;
  const std::string periodsLabel = argumentLabel(periodsPosition, "number of periods");
  Periodic p{};
  p.length = argToLength(args[0], argumentLabel(1, "length"), name);
  p.amplitude = withAmplitude ? argToAmplitude(args[1], argumentLabel(2, "amplitude"), name) : 1.0;
  p.phase = argToDouble(args[phasePosition - 1], argumentLabel(phasePosition, "phase offset"), name);
  p.periods = argToDouble(args[periodsPosition - 1], periodsLabel, name);
  if (p.periods < 0.0) {
    throw WaveformGeneratorValueException(ErrorMessages::format(91, periodsLabel, name),
                                          periodsPosition);
  }
  return p;
}

Signal WaveformGenerator::sine(const std::vector<Value>& args) {
  const Periodic p = readPeriodic("sine", args);
  return sinusoid(p.length, p.amplitude, p.phase, p.periods, [](double x) { return std::sin(x); });
}

Signal WaveformGenerator::cosine(const std::vector<Value>& args) {
  const Periodic p = readPeriodic("cosine", args);
  return sinusoid(p.length, p.amplitude, p.phase, p.periods, [](double x) { return std::cos(x); });
}

Signal WaveformGenerator::sawtooth(const std::vector<Value>& args) {
  return sawtoothTriangle(args, "sawtooth", 1.0);
}

Signal WaveformGenerator::triangle(const std::vector<Value>& args) {
  return sawtoothTriangle(args, "triangle", 0.5);
}

// One period rises from 0 to the amplitude, falls to its negative and rises back to 0. The rise
// argument is the fraction of the period spent rising: 0.5 makes the triangle, and 1.0 leaves no
// falling part, so the sawtooth jumps.
Signal WaveformGenerator::sawtoothTriangle(const std::vector<Value>& args,
                                           const std::string& name, double rise) {
  const Periodic p = readPeriodic(name, args);
  const double a = p.amplitude;
  // Without periods the shape stays at the phase it starts from, which is
  // sample 0 of any period length: one period of 1 sample holds it.
  const double period = p.periods == 0.0 ? 1.0 : p.length / p.periods;
  // For a triangle with a period of 8 samples the first rise takes 2, the fall 4 and the last rise
  // 2, so the shape is a at x = 2, 0 at x = 4 and -a at x = 6. For a sawtooth falling is 0, the
  // middle branch of shape is never entered, and its division by falling never happens.
  const double risingHalf = period * rise / 2.0;
  const double falling = (1.0 - rise) * period;
  // Turns the phase from radians into samples: pi with a period of 8 shifts the shape by 4
  // samples.
  const double offset = p.phase / kTwoPi * period;
  const auto shape = [&](double x) {
    if (x < risingHalf) {
      return a * x / risingHalf;
    }
    if (x < risingHalf + falling) {
      return 2.0 * a * (1.0 - (x - risingHalf) / falling) - a;
    }
    return a * (x - risingHalf - falling) / risingHalf - a;
  };
  if (p.periods == 0.0) {
    const double constant = shape(std::fmod(offset, period));
    return sampleByIndex(p.length, [&](double) { return constant; });
  }
  return sampleByIndex(p.length, [&](double i) { return shape(std::fmod(i + offset, period)); });
}

// Reads length, optional amplitude, position and shape, plus a width when there are five
// arguments. The width can only be given together with an amplitude, since four arguments are
// taken as amplitude without width. The caller sets maxCount, and rrc is the one that allows five.
WaveformGenerator::Pulse WaveformGenerator::readPulse(const std::string& name,
                                                      const std::vector<Value>& args,
                                                      std::size_t maxCount,
                                                      const char* shapeParameter) {
  if (args.size() < 3 || args.size() > maxCount) {
    throw arityError(name, 3, args.size());
  }
  const bool withAmplitude = args.size() >= 4;
  const std::size_t positionAt = withAmplitude ? 3 : 2;
  const std::string positionLabel = argumentLabel(positionAt, "position");
  Pulse p{};
  p.length = argToLength(args[0], argumentLabel(1, "length"), name);
  p.amplitude = withAmplitude ? argToAmplitude(args[1], argumentLabel(2, "amplitude"), name) : 1.0;
  // For sinc the position goes through argToUint, so it is a whole number that can equal a sample
  // index exactly, as its centre test needs. It cannot be negative either, which is why a plain
  // comparison with the length is enough below.
  const bool unsignedPosition = name == "sinc";
  p.position = unsignedPosition ? argToUint(args[positionAt - 1], positionLabel, name)
                                : argToDouble(args[positionAt - 1], positionLabel, name);
  p.shapePosition = positionAt + 1;
  p.shapeLabel = argumentLabel(p.shapePosition, shapeParameter);
  p.shape = argToDouble(args[p.shapePosition - 1], p.shapeLabel, name);
  p.width = args.size() == 5 ? argToDouble(args[4], argumentLabel(5, "width"), name) : 1.0;
  const bool beyond = unsignedPosition ? p.position > p.length : beyondLength(p.position, p.length);
  // A position past the end only warns. The pulse is still computed, and its tail may reach into
  // the signal.
  if (beyond) {
    warn(ErrorMessages::format(92, positionLabel, name));
  }
  return p;
}

Signal WaveformGenerator::gauss(const std::vector<Value>& args) {
  const Pulse p = readPulse("gauss", args, 4, "sigma");
  // With sigma 0 the exponent would be 0 / 0 at a sample lying exactly on the position.
  if (p.shape == 0.0) {
    throw WaveformGeneratorException(ErrorMessages::format(95, p.shapeLabel, "gauss"));
  }
  const double twoVariance = 2.0 * (p.shape * p.shape);
  return sampleByIndex(p.length, [&](double i) {
    const double d = i - p.position;
    return p.amplitude * std::exp(-(d * d) / twoVariance);
  });
}

Signal WaveformGenerator::drag(const std::vector<Value>& args) {
  const Pulse p = readPulse("drag", args, 4, "sigma");
  if (p.shape == 0.0) {
    throw WaveformGeneratorException(ErrorMessages::format(95, p.shapeLabel, "drag"));
  }
  const double variance = p.shape * p.shape;
  // The slope of a Gaussian, d / variance x exp(-d^2 / (2 variance)), peaks at d = sigma with
  // exp(-0.5) / sigma. Dividing by that peak makes the amplitude the true extreme: for a positive
  // sigma the pulse is +amplitude one sigma before the position, 0 on it and -amplitude one sigma
  // after.
  const double scaled = p.amplitude / (std::exp(-0.5) / p.shape);
  return sampleByIndex(p.length, [&](double i) {
    const double d = p.position - i;
    return d / variance * scaled * std::exp(-(d * d) / (2.0 * variance));
  });
}

Signal WaveformGenerator::sinc(const std::vector<Value>& args) {
  const Pulse p = readPulse("sinc", args, 4, "beta");
  if (p.shape == 0.0) {
    throw WaveformGeneratorValueException(ErrorMessages::format(95, p.shapeLabel, "sinc"),
                                          p.shapePosition);
  }
  // The pulse crosses zero every length / (2 beta) samples from its centre: length 100 and beta 5
  // put the crossings 10 samples apart. With beta 0 every u would be 0, so that value is refused
  // above.
  const double step = 2.0 * p.shape * kPi;
  const double n = p.length;
  return sampleByIndex(p.length, [&](double i) {
    // Returns the limit of sin(u) / u at the centre, where the quotient would be 0 / 0.
    if (i == p.position) {
      return p.amplitude;
    }
    const double u = (i - p.position) * step / n;
    return p.amplitude * std::sin(u) / u;
  });
}

Signal WaveformGenerator::rrc(const std::vector<Value>& args) {
  const Pulse p = readPulse("rrc", args, 5, "beta");
  // No check for beta 0 is needed, as rootRaisedCosine covers it. The width multiplies the
  // distance from the position, so a larger one squeezes the pulse into fewer samples.
  return sampleByIndex(p.length, [&](double i) {
    return p.amplitude * rootRaisedCosine((i - p.position) * p.width, p.shape);
  });
}

WaveformGenerator::Window WaveformGenerator::readWindow(const std::string& name,
                                                        const std::vector<Value>& args,
                                                        bool hasAlpha) {
  // The count without an amplitude. One argument more means that the amplitude sits second and
  // alpha, if the window takes one, moves from second to third.
  const std::size_t shortCount = hasAlpha ? 2 : 1;
  if (args.size() != shortCount && args.size() != shortCount + 1) {
    throw arityError(name, shortCount, args.size());
  }
  const bool withAmplitude = args.size() == shortCount + 1;
  Window w{};
  w.length = argToLength(args[0], argumentLabel(1, "length"), name);
  w.amplitude = withAmplitude ? argToAmplitude(args[1], argumentLabel(2, "amplitude"), name) : 1.0;
  if (hasAlpha) {
    const std::size_t alphaAt = withAmplitude ? 3 : 2;
    w.alpha = argToDouble(args[alphaAt - 1], argumentLabel(alphaAt, "alpha"), name);
  }
  return w;
}

// A window of one sample is its peak, as the window's limit and the usual
// numerical libraries have it, never 0 / 0.
Signal WaveformGenerator::blackman(const std::vector<Value>& args) {
  const Window w = readWindow("blackman", args, true);
  // The distance from first to last sample, so both ends fall on full turns of the cosines and the
  // window is symmetric. The terms cancel to 0 at the ends and add up to the amplitude in the
  // middle, whatever alpha is.
  const double span = static_cast<double>(w.length) - 1.0;
  return sampleByIndex(w.length, [&](double i) {
    if (w.length == 1) {
      return w.amplitude;
    }
    return w.amplitude * ((1.0 - w.alpha) / 2.0 - 0.5 * std::cos(kTwoPi * i / span) +
                          (w.alpha / 2.0) * std::cos(kFourPi * i / span));
  });
}

Signal WaveformGenerator::hamming(const std::vector<Value>& args) {
  const Window w = readWindow("hamming", args, false);
  const double span = static_cast<double>(w.length) - 1.0;
  // The two weights add up to 1, so the middle reaches the amplitude while the ends stay at 0.54 -
  // 0.46 = 0.08 of it.
  constexpr double kCosineWeight = 1.0 - 0.54;
  return sampleByIndex(w.length, [&](double i) {
    if (w.length == 1) {
      return w.amplitude;
    }
    return w.amplitude * (0.54 - kCosineWeight * std::cos(kTwoPi * i / span));
  });
}

Signal WaveformGenerator::hann(const std::vector<Value>& args) {
  const Window w = readWindow("hann", args, false);
  const double span = static_cast<double>(w.length) - 1.0;
  return sampleByIndex(w.length, [&](double i) {
    if (w.length == 1) {
      return w.amplitude;
    }
    // Five samples at amplitude 1 give 0, 0.5, 1, 0.5 and 0.
    return (w.amplitude / 2.0) * (1.0 - std::cos(kTwoPi * i / span));
  });
}

Signal WaveformGenerator::chirp(const std::vector<Value>& args) {
  if (args.size() < 3 || args.size() > 5) {
    throw WaveformGeneratorException(ErrorMessages::format(89, "chirp", 3, 4, args.size()));
  }
  // Four arguments mean a phase without an amplitude, so an amplitude can only be given together
  // with a phase. As in the readers above, first is a one-based position: here that of the start
  // frequency.
  const bool withAmplitude = args.size() == 5;
  const std::size_t first = withAmplitude ? 3 : 2;
  const std::uint32_t length = argToLength(args[0], argumentLabel(1, "length"), "chirp");
  const double amplitude =
      withAmplitude ? argToAmplitude(args[1], argumentLabel(2, "amplitude"), "chirp") : 1.0;
  const double f0 = argToDouble(args[first - 1], argumentLabel(first, "start frequency"), "chirp");
  const double f1 = argToDouble(args[first], argumentLabel(first + 1, "stop frequency"), "chirp");
  const double phase =
      args.size() >= 4
          ? argToDouble(args[first + 1], argumentLabel(first + 2, "initial phase"), "chirp")
          : 0.0;
  // The device plays whole blocks of 16 samples: the tail is padded with 0.
  const std::size_t padded = (std::size_t{length} + 15) / 16 * 16;
  // Half the frequency change per sample, times 2 pi. The phase i^2 x sweep + 2 pi f0 i then has
  // the frequency f0 + (f1 - f0) i / length, in cycles per sample, which would reach f1 at i =
  // length, one step after the last computed sample.
  const double sweep = kPi * (f1 - f0) / length;
  Signal signal(padded);
  for (std::size_t k = 0; k < length; ++k) {
    const double i = static_cast<double>(k);
    signal.append(amplitude * std::sin(i * i * sweep + (kTwoPi * f0 * i + phase)), 0);
  }
  // Length 20 is rounded up to (20 + 15) / 16 x 16 = 32, so 12 zeros follow. A multiple of 16, or
  // 0, gets none.
  while (signal.samples.size() < padded) {
    signal.append(0.0, 0);
  }
  return signal;
}

}  // namespace qvn::korl
