#pragma once

#include <complex>
#include <string>
#include <vector>

namespace qvn::control {

/// Sampling time (0.0 exactly: continuous time), pure delay (seconds, or samples in
/// discrete time) and the three labels of a transfer function.
struct TransferFnProperties {
  TransferFnProperties() = default;
  TransferFnProperties(double sampleTime, double delay, std::string inputName,
                       std::string outputName, std::string name);

  double sampleTime = 0.0;
  double delay = 0.0;
  std::string inputName;
  std::string outputName;
  std::string name;
};

/// A single-input, single-output linear time-invariant system: numerator over
/// denominator (real coefficients, highest power first, in s or z) times the delay.
///
/// After every constructor both vectors have the same length and at least one of their
/// first elements is non-zero; both are empty for the all-zero system. The denominator
/// is never scaled. A value type: no operation but `power` and assignment changes an
/// existing object, and every function here may run on any thread.
class TransferFn {
 public:
  TransferFn() = default;
  TransferFn(std::vector<double> numerator, std::vector<double> denominator,
             TransferFnProperties properties = {});
  TransferFn(const TransferFn& other);
  TransferFn& operator=(const TransferFn& other) = default;
  /// The system with its delay absorbed into the rational part: a Padé approximation of
  /// order padeOrder in continuous time, whole samples in discrete time. Throws Exception
  /// for the all-zero system.
  TransferFn(const TransferFn& system, unsigned padeOrder);
  virtual ~TransferFn();

  /// True only for the Padé block the delay-absorbing constructor builds; `mult` keeps
  /// the labels of the other operand.
  virtual bool isPade() const;

  /// Replaces this system by its n-th power (n = 0 gives 1 with no delay).
  void power(unsigned n);

  std::vector<double> numerator;
  std::vector<double> denominator;
  TransferFnProperties properties;
};

struct MagnitudePhase {
  std::vector<double> magnitude;  // linear gain
  std::vector<double> phase;      // radians in [-pi, pi], not unwrapped
};

struct ZerosPolesGain {
  std::vector<std::complex<double>> zeros;
  std::vector<std::complex<double>> poles;
  double gain = 1.0;
};

struct PadeCoefficients {
  std::vector<double> numerator;
  std::vector<double> denominator;
};

/// Throws Exception naming the operation when the system is the all-zero one (no
/// coefficients), for which products and reciprocals have no defined length.
void requireCoefficients(const TransferFn& system, const char* operation);

/// Equal lengths (zeros in front of the shorter) and the common leading zeros removed;
/// no cancellation, no scaling.
void normalize(std::vector<double>& numerator, std::vector<double>& denominator);

/// Series connection a·b. Throws Exception when the sampling times differ or either is
/// the all-zero system.
TransferFn mult(const TransferFn& a, const TransferFn& b);

/// Closed loop of g with h in the return path: g / (1 - sign·g·h). Throws Exception for a
/// singular loop (infinite gain at every frequency) or an all-zero operand.
TransferFn feedback(const TransferFn& g, const TransferFn& h, double sign = -1.0);

/// Padé approximation of e^(-tau s) of order n (monic denominator); [1]/[1] for tau 0.
PadeCoefficients padeCoefficients(double tau, unsigned order);

/// min(ceil(delay + 3), 10) for a positive delay, else 0.
unsigned defaultPadeOrder(double delay);

/// The system with its delay absorbed at the default Padé order.
TransferFn absorbDelay(const TransferFn& system);

/// Value of the whole response, delay included, at the complex point s (or z).
std::complex<double> evaluateAt(const TransferFn& system, std::complex<double> point);

/// Response at each frequency (rad/s, or Hz when inHz): at j·omega, or at e^(j·omega·T)
/// in discrete time.
std::vector<std::complex<double>> frequencyResponse(const TransferFn& system,
                                                    const std::vector<double>& frequencies,
                                                    bool inHz);
MagnitudePhase magnitudePhase(const TransferFn& system, const std::vector<double>& frequencies,
                              bool inHz);

/// Value at s = 0 (z = 1) after removing common factors of s (z - 0); the delay plays no part.
double dcGain(const TransferFn& system);

ZerosPolesGain zerosPolesGain(const TransferFn& system);

}  // namespace qvn::control
