/*
 * Implements rational transfer functions with a delay: construction, series and feedback
 * connection, delay absorption, and evaluation at a point or over frequencies. The constructors
 * pass their coefficients through normalize, so numerator and denominator start with equal
 * lengths, highest power first, and the polynomial code builds on that. A system whose
 * coefficients are all zero ends up with empty vectors, which requireCoefficients rejects before
 * operations that cannot handle them. A delay stays a separate property, applied as an exact
 * factor by evaluateAt, until absorbDelay turns it into coefficients.
 */
#include "control/transfer_fn.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "control/polynomial.hpp"
#include "control/constants.hpp"
#include "foundation/exception.hpp"

namespace qvn::control {
namespace {

constexpr unsigned kMaxPadeOrder = 10;
const std::complex<double> kInfinite(std::numeric_limits<double>::infinity(), 0.0);

// Differs from its base only in its dynamic type, which tells mult to take signal names from the
// other operand. Copying it into a plain TransferFn loses that mark.
class TransferFnPade : public TransferFn {
 public:
  using TransferFn::TransferFn;
  bool isPade() const override { return true; }
};

// Evaluates with the highest power first; c must not be empty. For {1, 2, 3} at p = 2 the value
// runs 1, 4, 11.
std::complex<double> horner(const std::vector<double>& c, std::complex<double> p) {
  std::complex<double> value = c.front();
  for (std::size_t i = 1; i < c.size(); ++i) {
    value = value * p + c[i];
  }
  return value;
}

std::complex<double> evaluateRatio(std::vector<double> num, std::vector<double> den,
                                   std::complex<double> p) {
  // The numerator is tested first, so a zero numerator gives 0 even over a zero denominator.
  if (allEqual(num, 0.0)) {
    return {0.0, 0.0};
  }
  if (allEqual(den, 0.0)) {
    return kInfinite;
  }
  const int dn = stripLeadingZeros(num);
  const int dd = stripLeadingZeros(den);
  const std::complex<double> w =
      dn != dd ? std::pow(p, static_cast<double>(dd - dn)) : std::complex<double>(1.0, 0.0);
  const std::complex<double> d = horner(den, p);
  // A pole exactly at p is reported as infinity on the real axis, avoiding a complex division by
  // zero.
  if (d == std::complex<double>(0.0, 0.0)) {
    return kInfinite;
  }
  return horner(num, p) * w / d;
}

// In discrete time the delay counts samples, and its fraction is dropped: 2.7 becomes 2.
// Multiplying by z^-h appends h zeros to the denominator, while h zeros in front of the numerator
// keep the lengths equal. With h = 2, {0,1} over {1,-0.5} becomes {0,0,0,1} over {1,-0.5,0,0}.
TransferFn absorbDiscreteDelay(const TransferFn& system) {
  if (!(system.properties.delay > 0.0)) {
    return system;
  }
  const auto h = static_cast<std::size_t>(std::trunc(system.properties.delay));
  std::vector<double> numerator(h, 0.0);
  numerator.insert(numerator.end(), system.numerator.begin(), system.numerator.end());
  std::vector<double> denominator = system.denominator;
  denominator.resize(denominator.size() + h, 0.0);
  TransferFnProperties properties = system.properties;
  properties.delay = 0.0;
  return TransferFn(std::move(numerator), std::move(denominator), std::move(properties));
}

}  // namespace

void requireCoefficients(const TransferFn& system, const char* operation) {
  if (system.numerator.empty() || system.denominator.empty()) {
    BOOST_THROW_EXCEPTION(Exception(std::string("'") + operation +
                                    "' is not defined for the all-zero system (no coefficients)."));
  }
}

TransferFnProperties::TransferFnProperties(double sampleTime, double delay, std::string inputName,
                                           std::string outputName, std::string name)
    : sampleTime(sampleTime),
      delay(delay),
      inputName(std::move(inputName)),
      outputName(std::move(outputName)),
      name(std::move(name)) {}

TransferFn::TransferFn(std::vector<double> numerator, std::vector<double> denominator,
                       TransferFnProperties properties)
    : numerator(std::move(numerator)),
      denominator(std::move(denominator)),
      properties(std::move(properties)) {
  // The this-> matters: the parameters have the same names as the members and have already been
  // moved from.
  normalize(this->numerator, this->denominator);
}

// Delegating runs normalize again, so a copy has matching lengths even if the source's vectors
// were edited directly.
TransferFn::TransferFn(const TransferFn& other)
    : TransferFn(other.numerator, other.denominator, other.properties) {}

// The Padé order matters only in continuous time; a discrete delay is absorbed exactly, in whole
// samples.
TransferFn::TransferFn(const TransferFn& system, unsigned padeOrder) {
  requireCoefficients(system, "absorbDelay");
  if (system.properties.sampleTime != 0.0) {
    *this = absorbDiscreteDelay(system);
    return;
  }
  const PadeCoefficients pade = padeCoefficients(system.properties.delay, padeOrder);
  const TransferFnPade block(pade.numerator, pade.denominator,
                             TransferFnProperties(system.properties.sampleTime, 0.0, "pade",
                                                  "pade", "pade"));
  const TransferFn product = mult(system, block);
  numerator = product.numerator;
  denominator = product.denominator;
  // The signal names come from the original system, not from the product. The delay must then be
  // cleared, since it now lives in the coefficients and evaluateAt would otherwise apply it twice.
  properties = system.properties;
  properties.delay = 0.0;
}

TransferFn::~TransferFn() = default;

bool TransferFn::isPade() const { return false; }

void TransferFn::power(unsigned n) {
  // The zeroth power is a unit gain that keeps its sample time. This case comes before the
  // coefficient check, so it also works for the all-zero system.
  if (n == 0) {
    numerator = {1.0};
    denominator = {1.0};
    properties.delay = 0.0;
    properties.name.clear();
    return;
  }
  if (n == 1) {
    properties.name.clear();
    return;
  }
  requireCoefficients(*this, "power");
  // The object is replaced only after the last product, so an exception on the way leaves it
  // unchanged. For n = 3 there are two products, and because mult adds delays, the result has
  // three times the delay.
  const TransferFn operand(*this);
  TransferFn result(operand);
  for (unsigned i = 1; i < n; ++i) {
    result = mult(result, operand);
  }
  *this = result;
}

// Pads the shorter vector in front, where zeros do not change the value, then removes the leading
// zeros both share. {0,2} and {0,1,3} first become {0,0,2} and {0,1,3}, then {0,2} and {1,3}. A
// zero leading only one vector stays, because cutting just that side would break the equal
// lengths. If both are entirely zero, both end up empty.
void normalize(std::vector<double>& numerator, std::vector<double>& denominator) {
  if (numerator.size() > denominator.size()) {
    denominator.insert(denominator.begin(), numerator.size() - denominator.size(), 0.0);
  } else if (denominator.size() > numerator.size()) {
    numerator.insert(numerator.begin(), denominator.size() - numerator.size(), 0.0);
  }
  std::size_t first = 0;
  while (first < numerator.size() && numerator[first] == 0.0 && denominator[first] == 0.0) {
    ++first;
  }
  const auto cut = static_cast<std::ptrdiff_t>(first);
  numerator.erase(numerator.begin(), numerator.begin() + cut);
  denominator.erase(denominator.begin(), denominator.begin() + cut);
}

TransferFn mult(const TransferFn& a, const TransferFn& b) {
  if (a.properties.sampleTime != b.properties.sampleTime) {
    BOOST_THROW_EXCEPTION(Exception("Sampling times must agree."));
  }
  requireCoefficients(a, "mult");
  requireCoefficients(b, "mult");
  // In the series a * b the signal enters b and leaves a, so the names follow that order, and the
  // delays add because their exponential factors multiply.
  TransferFnProperties properties(a.properties.sampleTime, a.properties.delay + b.properties.delay,
                                  b.properties.inputName, a.properties.outputName, "");
  // A Padé block stands for part of the other system, so its own placeholder names must not show
  // up at the outer end of the product.
  if (a.isPade() && !b.isPade()) {
    properties.outputName = b.properties.outputName;
  } else if (b.isPade() && !a.isPade()) {
    properties.inputName = a.properties.inputName;
  }
  return TransferFn(polyMult(a.numerator, b.numerator), polyMult(a.denominator, b.denominator),
                    std::move(properties));
}

TransferFn feedback(const TransferFn& g, const TransferFn& h, double sign) {
  requireCoefficients(g, "feedback");
  requireCoefficients(h, "feedback");
  // The closed loop is g / (1 - sign * g * h), so sign = -1 means negative feedback. With g =
  // 1/(s+1) and h = 1 the denominator becomes s + 2.
  std::vector<double> denominator = polyCombine(1.0, polyMult(g.denominator, h.denominator), -sign,
                                                polyMult(g.numerator, h.numerator));
  // Occurs when sign * g * h equals 1 identically, for example two unit gains with sign = 1.
  if (allEqual(denominator, 0.0)) {
    BOOST_THROW_EXCEPTION(Exception(
        "Feedback interconnection has infinite gain at all frequencies due to singular algebraic "
        "loops."));
  }
  return TransferFn(polyMult(g.numerator, h.denominator), std::move(denominator),
                    TransferFnProperties(g.properties.sampleTime,
                                         g.properties.delay + h.properties.delay,
                                         g.properties.inputName, g.properties.outputName, ""));
}

// Builds the coefficients from the constant term upwards, each from its neighbour. The numerator
// differs only in the sign of its odd powers, so the block changes phase but not magnitude on the
// imaginary axis. For tau = 1 and order 2 the factors are 1/2 and 1/6, and scaling to a monic
// denominator gives {1,-6,12} over {1,6,12}.
PadeCoefficients padeCoefficients(double tau, unsigned order) {
  // Without this return a zero delay would make the leading coefficient, and so the later divisor,
  // zero for an order of one or more.
  if (tau == 0.0) {
    return {{1.0}, {1.0}};
  }
  const std::size_t n = order;
  PadeCoefficients pade{std::vector<double>(n + 1, 0.0), std::vector<double>(n + 1, 0.0)};
  pade.numerator[n] = 1.0;
  pade.denominator[n] = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double f = (static_cast<double>(n - i) * tau / static_cast<double>(2 * n - i)) /
                     static_cast<double>(i + 1);
    pade.denominator[n - i - 1] = f * pade.denominator[n - i];
    pade.numerator[n - i - 1] = -f * pade.numerator[n - i];
  }
  const double scale = pade.denominator[0];
  for (std::size_t i = 0; i <= n; ++i) {
    pade.numerator[i] /= scale;
    pade.denominator[i] /= scale;
  }
  return pade;
}

unsigned defaultPadeOrder(double delay) {
  if (!(delay > 0.0)) {
    return 0;
  }
  // A delay of 0.5 gives order 4, and 8 is capped at 10. Taking the minimum before the cast keeps
  // a huge delay from overflowing the integer.
  return static_cast<unsigned>(std::min(std::ceil(delay + 3.0), static_cast<double>(kMaxPadeOrder)));
}

TransferFn absorbDelay(const TransferFn& system) {
  return TransferFn(system, defaultPadeOrder(system.properties.delay));
}

// The delay is an exact factor here: e^(-delay * s) in continuous time and z^-delay in discrete
// time. For a system from absorbDelay the delay is normally zero and the factor is one.
std::complex<double> evaluateAt(const TransferFn& system, std::complex<double> point) {
  std::complex<double> factor;
  if (system.properties.sampleTime == 0.0) {
    factor = std::exp(-system.properties.delay * point);
  } else {
    if (point == std::complex<double>(0.0, 0.0)) {
      return kInfinite;
    }
    factor = std::pow(point, -system.properties.delay);
  }
  return factor * evaluateRatio(system.numerator, system.denominator, point);
}

std::vector<std::complex<double>> frequencyResponse(const TransferFn& system,
                                                    const std::vector<double>& frequencies,
                                                    bool inHz) {
  const double t = system.properties.sampleTime;
  std::vector<std::complex<double>> response;
  response.reserve(frequencies.size());
  for (const double f : frequencies) {
    const double omega = inHz ? kTwoPi * f : f;
    // Physical frequencies lie on the imaginary axis in continuous time and on the unit circle in
    // discrete time.
    const std::complex<double> point =
        t == 0.0 ? std::complex<double>(0.0, omega) : std::polar(1.0, omega * t);
    response.push_back(evaluateAt(system, point));
  }
  return response;
}

MagnitudePhase magnitudePhase(const TransferFn& system, const std::vector<double>& frequencies,
                              bool inHz) {
  MagnitudePhase result;
  for (const auto& value : frequencyResponse(system, frequencies, inHz)) {
    result.magnitude.push_back(std::hypot(value.real(), value.imag()));
    // The phase is in radians within one turn and is not unwrapped, so it can jump by 2 pi between
    // neighbouring frequencies.
    result.phase.push_back(std::atan2(value.imag(), value.real()));
  }
  return result;
}

// DC is s = 0 or z = 1. Trailing zeros shared by both polynomials are a common factor s that would
// give 0/0 there, so they are cancelled first: {0,1,0} over {1,2,0} becomes {0,1} over {1,2}.
double dcGain(const TransferFn& system) {
  std::vector<double> num = system.numerator;
  std::vector<double> den = system.denominator;
  const auto trailingZeros = [](const std::vector<double>& v) {
    return static_cast<std::size_t>(
        std::find_if(v.rbegin(), v.rend(), [](double c) { return c != 0.0; }) - v.rbegin());
  };
  const std::size_t common = std::min(trailingZeros(num), trailingZeros(den));
  num.resize(num.size() - common);
  den.resize(den.size() - common);
  const std::complex<double> point = system.properties.sampleTime == 0.0 ? 0.0 : 1.0;
  return evaluateRatio(std::move(num), std::move(den), point).real();
}

ZerosPolesGain zerosPolesGain(const TransferFn& system) {
  ZerosPolesGain result;
  const double kn = leadingCoefficient(system.numerator, result.zeros);
  // A zero numerator has gain 0 and returns before the denominator is examined, so no poles are
  // reported for it.
  if (kn == 0.0) {
    result.gain = 0.0;
    return result;
  }
  const double kd = leadingCoefficient(system.denominator, result.poles);
  result.gain = kn / kd;
  return result;
}

}  // namespace qvn::control
