/*
 * Finds the gain and phase margins of a transfer function, and its bandwidth, by solving
 * polynomials instead of sweeping frequencies. stabilityMargins first folds the delay into a
 * rational model, then builds one polynomial whose roots make the response real and another whose
 * roots make its magnitude one. The roots become candidate frequencies in rad/s, and responseAt
 * drops those off the positive real axis before the model is evaluated at the rest.
 * smallestMargins reduces the full result to one margin of each kind, and bandwidth reuses the
 * magnitude search on a rescaled numerator.
 */
#include "control/stability_margins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "control/polynomial.hpp"
#include "control/constants.hpp"
#include "foundation/exception.hpp"

namespace qvn::control {
namespace {

using Complex = std::complex<double>;
using ComplexCoefficients = std::vector<Complex>;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Unfiltered roots as frequencies in rad/s, still complex. Negative, zero and truly complex
// entries may be among them until responseAt rejects them.
struct Candidates {
  std::vector<Complex> phaseCrossovers;
  std::vector<Complex> gainCrossovers;
};

// A search that stopped short would otherwise read as "no crossover there".
std::vector<Complex> crossoverRoots(const std::vector<double>& polynomial, const char* kind) {
  PolynomialRoots found = roots(polynomial);
  if (!found.complete) {
    BOOST_THROW_EXCEPTION(Exception("The search for the " + std::string(kind) +
                                    " crossovers stopped short (polynomial of degree '" +
                                    std::to_string(polynomial.size() - 1) +
                                    "'); the margins are unknown."));
  }
  return std::move(found.roots);
}

// Exact powers of j: a complex power would leave rounding residue in coefficients that are
// zero, and their roots would turn up as crossovers at enormous frequencies.
Complex powerOfJ(std::size_t k) {
  static const Complex cycle[] = {{1.0, 0.0}, {0.0, 1.0}, {-1.0, 0.0}, {0.0, -1.0}};
  return cycle[k % 4];
}

// Substitutes s = jw into a polynomial with the highest power first, giving complex coefficients
// in w. For example s^2 + 2s + 3 becomes {-1, 2j, 3}, that is -w^2 + 2jw + 3.
ComplexCoefficients onImaginaryAxis(const std::vector<double>& c) {
  ComplexCoefficients result(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) {
    result[i] = c[i] * powerOfJ(c.size() - 1 - i);
  }
  return result;
}

// Conjugating only the coefficients gives the conjugate of the polynomial's value because w is
// real; the argument is taken by value, so the caller's copy stays as it was.
ComplexCoefficients conjugated(ComplexCoefficients c) {
  for (Complex& e : c) {
    e = std::conj(e);
  }
  return c;
}

// With H(jw) = a/b, H is real where Im(a conj(b)) = 0, and |H| = 1 where |a|^2 - |b|^2 = 0. For
// 1/(s+1)^3 the first polynomial is w^3 - 3w, with roots 0 and plus or minus sqrt(3); responseAt
// later keeps only the positive one.
Candidates continuousCandidates(const TransferFn& model) {
  const ComplexCoefficients a = onImaginaryAxis(model.numerator);
  const ComplexCoefficients b = onImaginaryAxis(model.denominator);
  const std::vector<double> p = imagParts(polyMult(a, conjugated(b)));
  const std::vector<double> q =
      realParts(polyCombine(1.0, polyMult(a, conjugated(a)), -1.0, polyMult(b, conjugated(b))));
  return {crossoverRoots(p, "phase"), crossoverRoots(q, "gain")};
}

std::vector<Complex> onUnitCircle(const std::vector<Complex>& zs, double sampleTime) {
  std::vector<Complex> candidates;
  for (const Complex& z : zs) {
    if (std::fabs(std::abs(z) - 1.0) < crossoverTolerance) {
      // Inverts z = e^(jwT): the angle divided by T becomes the real part, and any remaining
      // distance from the circle becomes an imaginary part that responseAt tests. The principal
      // logarithm limits frequencies to pi/T, which z = -1 yields.
      candidates.push_back(std::log(z) / Complex(0.0, sampleTime));
    }
  }
  return candidates;
}

// On the unit circle 1/z is the conjugate of z, so r(z) is the conjugate of the response. The
// response is therefore real where model - r = 0 and has magnitude one where model * r = 1;
// multiplying out the denominators gives p and q.
Candidates discreteCandidates(const TransferFn& model, const TransferFn& system) {
  const TransferFn r =
      reciprocal(TransferFn(model.numerator, model.denominator, system.properties));
  const std::vector<double> p = polyCombine(1.0, polyMult(model.numerator, r.denominator), -1.0,
                                            polyMult(r.numerator, model.denominator));
  const std::vector<double> q = polyCombine(1.0, polyMult(model.numerator, r.numerator), -1.0,
                                            polyMult(model.denominator, r.denominator));
  const double t = system.properties.sampleTime;
  return {onUnitCircle(crossoverRoots(p, "phase"), t), onUnitCircle(crossoverRoots(q, "gain"), t)};
}

// The response at a candidate on the positive real axis, with the candidate's frequency.
bool responseAt(const Complex& candidate, const TransferFn& model, double& frequency, Complex& value) {
  // Requiring a positive real part drops the mirror root at -w and the one at zero frequency. The
  // condition is written as a negation so that a NaN candidate is rejected too.
  if (!(std::fabs(candidate.imag()) < crossoverTolerance && candidate.real() > 0.0)) {
    return false;
  }
  frequency = candidate.real();
  const double t = model.properties.sampleTime;
  const Complex point = t == 0.0 ? Complex(0.0, frequency) : std::polar(1.0, frequency * t);
  value = evaluateAt(model, point);
  return true;
}

// For a polynomial c of degree n, the reversed coefficients represent z^n c(1/z).
std::vector<double> reversed(const std::vector<double>& c) { return {c.rbegin(), c.rend()}; }

// The coefficients of z^(elements - 1), so 3 gives {1, 0, 0}. It needs at least one element, which
// reciprocal ensures by checking its input first.
std::vector<double> powerOfZ(std::size_t elements) {
  std::vector<double> c(elements, 0.0);
  c.front() = 1.0;
  return c;
}

// Among the positive gain margins the one closest to 0 dB, else the first.
std::size_t closestToOne(const std::vector<double>& margins) {
  std::size_t best = 0;
  double bestDistance = kInfinity;
  bool found = false;
  for (std::size_t i = 0; i < margins.size(); ++i) {
    if (!(margins[i] > 0.0)) {
      continue;
    }
    // Distance in octaves, so a margin and its inverse count the same: 2 and 0.5 both give 1. On
    // such a tie the strict comparison keeps the earlier entry.
    const double distance = std::fabs(std::log(margins[i]) / std::log(2.0));
    if (!found || distance < bestDistance) {
      best = i;
      bestDistance = distance;
      found = true;
    }
  }
  return best;
}

// The first margin of smallest magnitude; the first one when none is finite.
std::size_t smallestMagnitude(const std::vector<double>& margins) {
  std::size_t best = 0;
  double bestDistance = kInfinity;
  for (std::size_t i = 0; i < margins.size(); ++i) {
    if (std::fabs(margins[i]) < bestDistance) {
      best = i;
      bestDistance = std::fabs(margins[i]);
    }
  }
  return best;
}

// The chosen margin with its frequency; +inf at frequency NaN when there is none.
void keepOne(const std::vector<double>& margins, const std::vector<double>& frequencies,
             std::size_t (*choose)(const std::vector<double>&), std::vector<double>& margin,
             std::vector<double>& frequency) {
  // The outputs are appended to, so passing empty vectors leaves exactly one entry in each,
  // whether or not a margin exists.
  if (margins.empty()) {
    margin.push_back(kInfinity);
    frequency.push_back(kNaN);
    return;
  }
  const std::size_t i = choose(margins);
  margin.push_back(margins[i]);
  frequency.push_back(frequencies[i]);
}

}  // namespace

// Each reversed polynomial carries a surplus power of z, and multiplying crosswise by the other
// side's power cancels it. For 1/(z+2), stored as {0,1} over {1,2}, this gives {1,0,0} over
// {2,1,0}, which equals z/(2z+1).
TransferFn reciprocal(const TransferFn& system) {
  requireCoefficients(system, "reciprocal");
  return TransferFn(polyMult(reversed(system.numerator), powerOfZ(system.denominator.size())),
                    polyMult(reversed(system.denominator), powerOfZ(system.numerator.size())),
                    system.properties);
}

void gainMarginsAt(const std::vector<Complex>& candidates, const TransferFn& model,
                   std::vector<double>& margins, std::vector<double>& frequencies) {
  std::vector<double> secondMargins;
  std::vector<double> secondFrequencies;
  for (const Complex& candidate : candidates) {
    double frequency = 0.0;
    Complex v;
    if (!responseAt(candidate, model, frequency, v)) {
      continue;
    }
    // Only crossings of the negative real axis count; a response with a real part of zero or more
    // is skipped. Margins of at least one go straight to the output and those below one are held
    // back until the end, so closestToOne prefers 2 over an equally distant 0.5. A response of
    // -0.125 gives a margin of 8.
    if (v.real() >= -1.0 && v.real() < 0.0) {
      margins.push_back(1.0 / std::abs(v));
      frequencies.push_back(frequency);
    } else if (v.real() < -1.0) {
      secondMargins.push_back(1.0 / std::abs(v));
      secondFrequencies.push_back(frequency);
    }
  }
  margins.insert(margins.end(), secondMargins.begin(), secondMargins.end());
  frequencies.insert(frequencies.end(), secondFrequencies.begin(), secondFrequencies.end());
}

void phaseMarginsAt(const std::vector<Complex>& candidates, const TransferFn& model,
                    std::vector<double>& margins, std::vector<double>& frequencies) {
  for (const Complex& candidate : candidates) {
    double frequency = 0.0;
    Complex v;
    if (!responseAt(candidate, model, frequency, v)) {
      continue;
    }
    // The angle's distance from -180 degrees, wrapped into the documented range. A response of -j
    // has angle -90 and gives 90; a response of +j has angle 90, gives 270 and wraps to -90.
    double pm = std::atan2(v.imag(), v.real()) / kPi * 180.0 + 180.0;
    if (std::fabs(pm) > 180.0) {
      pm -= 360.0;
    }
    margins.push_back(pm);
    frequencies.push_back(frequency);
  }
}

StabilityMargins stabilityMargins(const TransferFn& system) {
  requireCoefficients(system, "stabilityMargins");
  // The candidates and the responses at them must come from the same delay-free model, otherwise
  // the roots would not be crossovers of the response being measured.
  const TransferFn model = absorbDelay(system);
  const Candidates candidates = system.properties.sampleTime == 0.0
                                    ? continuousCandidates(model)
                                    : discreteCandidates(model, system);
  StabilityMargins margins;
  gainMarginsAt(candidates.phaseCrossovers, model, margins.gainMargins, margins.gainMarginFrequencies);
  phaseMarginsAt(candidates.gainCrossovers, model, margins.phaseMargins,
                 margins.phaseMarginFrequencies);
  // Without a gain crossover the list is empty and the result is stable; gain margins do not enter
  // this decision.
  margins.stable = std::none_of(margins.phaseMargins.begin(), margins.phaseMargins.end(),
                                [](double pm) { return pm < 0.0; });
  return margins;
}

StabilityMargins smallestMargins(const TransferFn& system) {
  const StabilityMargins all = stabilityMargins(system);
  StabilityMargins smallest;
  // The flag is taken from the full set because the margin that is kept can hide a negative one:
  // phase margins of 10 and -20 report 10, yet the loop is not stable.
  smallest.stable = all.stable;
  keepOne(all.gainMargins, all.gainMarginFrequencies, closestToOne, smallest.gainMargins,
          smallest.gainMarginFrequencies);
  keepOne(all.phaseMargins, all.phaseMarginFrequencies, smallestMagnitude, smallest.phaseMargins,
          smallest.phaseMarginFrequencies);
  return smallest;
}

double bandwidth(const TransferFn& system, bool inHz) {
  const double g = dcGain(system);
  if (g == kInfinity) {
    return kNaN;
  }
  if (std::fabs(g) < kMachineEpsilon) {
    return kInfinity;
  }
  // Dividing the numerator by this level turns the -3 dB point into a crossing of magnitude one,
  // which the gain crossover search already finds. Absorbing a delay does not move it, since the
  // Padé block has magnitude one on the imaginary axis and a whole-sample delay has magnitude one
  // on the unit circle.
  const double level = kMinus3dB * std::fabs(g);
  std::vector<double> numerator = system.numerator;
  for (double& c : numerator) {
    c /= level;
  }
  const StabilityMargins margins =
      stabilityMargins(TransferFn(std::move(numerator), system.denominator, system.properties));
  const auto& crossings = margins.phaseMarginFrequencies;
  if (crossings.empty()) {
    return kInfinity;
  }
  const double lowest = *std::min_element(crossings.begin(), crossings.end());
  return inHz ? lowest / kTwoPi : lowest;
}

}  // namespace qvn::control
