/*
 * Turns a transfer function into state-space matrices and integrates its unit-step response.
 * StateSpace builds the matrices, and integrate hands them to an odeint Rosenbrock stepper through
 * two functors, one for the derivative and one for the Jacobian. StateRecorder collects the state
 * at each time point, and StateSpace::outputs converts those states to output values once the
 * integration has finished. An abort flag is polled in the derivative, so an interruption leaves
 * by exception and returns no partial result.
 */
#include "control/state_space.hpp"

#include <boost/numeric/odeint/integrate/integrate_n_steps.hpp>
#include <boost/numeric/odeint/stepper/rosenbrock4.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::control {
namespace {

namespace ublas = boost::numeric::ublas;

// A null flag means the run cannot be interrupted. Relaxed ordering is enough because no other
// data is read on the strength of the flag.
void throwIfAborted(const std::atomic<bool>* abortFlag) {
  if (abortFlag != nullptr && abortFlag->load(std::memory_order_relaxed)) {
    BOOST_THROW_EXCEPTION(QVInterruptException("State-space integration interrupted."));
  }
}

StateVector firstColumn(const Matrix& m) {
  return StateVector(ublas::matrix_column<const Matrix>(m, 0));
}

}  // namespace

// Dividing by den[0] makes the denominator monic, as the companion form requires. The direct part
// b[0] moves into D, and C holds what remains. For (2s+3)/(4s+8), b = {0.5, 0.75} and a = {1, 2},
// so D = 0.5, A = -2 and C = 0.75 - 0.5 * 2 = -0.25.
StateSpace::StateSpace(const TransferFn& system) {
  const std::vector<double>& num = system.numerator;
  const std::vector<double>& den = system.denominator;
  if (den.empty() || num.size() != den.size()) {
    BOOST_THROW_EXCEPTION(Exception("A state-space model needs a denominator and a numerator of one "
                                    "length; they have '" + std::to_string(num.size()) + "' and '" +
                                    std::to_string(den.size()) + "' coefficients."));
  }
  const std::size_t n = den.size() - 1;
  std::vector<double> b(n + 1);
  std::vector<double> a(n + 1);
  for (std::size_t k = 0; k <= n; ++k) {
    b[k] = num[k] / den[0];
    a[k] = den[k] / den[0];
  }
  D = Matrix(1, 1, b[0]);
  A = Matrix(n, n, 0.0);
  B = Matrix(n, 1, 0.0);
  C = Matrix(1, n, 0.0);
  if (n == 0) {
    return;
  }
  for (std::size_t j = 0; j < n; ++j) {
    A(0, j) = -a[j + 1];
    C(0, j) = b[j + 1] - b[0] * a[j + 1];
  }
  // The ones below the diagonal make each further state the integral of the one before it; the
  // input enters only the first state.
  for (std::size_t i = 1; i < n; ++i) {
    A(i, i - 1) = 1.0;
  }
  B(0, 0) = 1.0;
  delay = system.properties.delay;
  sampleTime = system.properties.sampleTime;
}

void StateSpace::outputs(const std::vector<TimedState>& records,
                         std::vector<TimedValue>& results) const {
  const StateVector c(ublas::row(C, 0));
  for (const auto& [t, x] : records) {
    // D is added unscaled because the input is the unit step, with value 1.
    results.emplace_back(t, ublas::inner_prod(c, x) + D(0, 0));
  }
}

// The matrices are copied, so the functor does not depend on the model's lifetime and odeint may
// copy it freely. The flag is only pointed to and must outlive the integration.
StateSpaceSystem::StateSpaceSystem(const StateSpace& model, const std::atomic<bool>* abortFlag)
    : a_(model.A), b_(firstColumn(model.B)), abortFlag_(abortFlag) {}

void StateSpaceSystem::operator()(const StateVector& x, StateVector& dxdt, double) const {
  throwIfAborted(abortFlag_);
  dxdt = ublas::prod(a_, x) + b_;
}

StateSpaceJacobian::StateSpaceJacobian(const StateSpace& model) : a_(model.A) {}

// The stepper is implicit and asks for the Jacobian and the explicit time derivative. The latter
// is zero because the input is constant.
void StateSpaceJacobian::operator()(const StateVector&, Matrix& jacobian, double,
                                    StateVector& dfdt) const {
  jacobian = a_;
  std::fill(dfdt.begin(), dfdt.end(), 0.0);
}

// Holding a pointer lets the copies odeint makes of its observer all append to the caller's
// vector.
StateRecorder::StateRecorder(std::vector<TimedState>& records) : records_(&records) {}

void StateRecorder::operator()(const StateVector& x, double t) const { records_->emplace_back(t, x); }

std::vector<TimedValue> integrate(const StateSpace& model, double tStart, double tEnd,
                                  std::size_t numPoints, double initialValue,
                                  const std::atomic<bool>* abortFlag) {
  std::vector<TimedValue> results;
  // This also keeps numPoints - 1 from being zero in the step below.
  if (numPoints < 2) {
    logging::LogRecord(logging::warning) << "At least two time points needed to integrate state space..";
    return results;
  }
  // Five points from 0 to 2 give four steps of 0.5.
  const double dt = (tEnd - tStart) / static_cast<double>(numPoints - 1);
  std::vector<TimedState> records;
  records.reserve(numPoints);
  StateVector x(model.A.size1(), initialValue);
  if (x.empty()) {
    // A pure gain has no state to integrate; its response is D at every time.
    throwIfAborted(abortFlag);
    for (std::size_t k = 0; k < numPoints; ++k) {
      records.emplace_back(tStart + static_cast<double>(k) * dt, x);
    }
  } else {
    // The observer runs at the start and after each step, so numPoints - 1 steps leave numPoints
    // records. Counting steps rather than comparing times keeps rounding from adding or losing the
    // last point.
    boost::numeric::odeint::integrate_n_steps(
        boost::numeric::odeint::rosenbrock4<double>(),
        std::make_pair(StateSpaceSystem(model, abortFlag), StateSpaceJacobian(model)), x, tStart, dt,
        numPoints - 1, StateRecorder(records));
  }
  results.reserve(numPoints);
  model.outputs(records, results);
  return results;
}

}  // namespace qvn::control
