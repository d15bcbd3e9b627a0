#pragma once

#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>

#include <atomic>
#include <cstddef>
#include <utility>
#include <vector>

#include "control/transfer_fn.hpp"

namespace qvn::control {

using Matrix = boost::numeric::ublas::matrix<double>;
using StateVector = boost::numeric::ublas::vector<double>;

/// Time and output (or time and state) of one point of an integration.
using TimedValue = std::pair<double, double>;
using TimedState = std::pair<double, StateVector>;

/// A continuous-time state-space model of a single-input, single-output transfer
/// function in controllable canonical form; a pure gain has no state. Built once, then
/// only read.
class StateSpace {
 public:
  explicit StateSpace(const TransferFn& system);

  /// Appends (t, C x + D) for every recorded state: the response to the unit step.
  void outputs(const std::vector<TimedState>& records, std::vector<TimedValue>& results) const;

  Matrix A;  // n x n
  Matrix B;  // n x 1
  Matrix C;  // 1 x n
  Matrix D;  // 1 x 1
  double delay = 0.0;       // copied, never used by integrate
  double sampleTime = 0.0;  // copied, never used by integrate
};

/// The derivative dx/dt = A x + B of the model under the unit step; throws
/// QVInterruptException when the caller's abort flag is set (read at every evaluation).
class StateSpaceSystem {
 public:
  StateSpaceSystem(const StateSpace& model, const std::atomic<bool>* abortFlag);
  void operator()(const StateVector& x, StateVector& dxdt, double t) const;

 private:
  Matrix a_;
  StateVector b_;
  const std::atomic<bool>* abortFlag_;
};

/// The constant Jacobian A, with no explicit time dependence.
class StateSpaceJacobian {
 public:
  explicit StateSpaceJacobian(const StateSpace& model);
  void operator()(const StateVector& x, Matrix& jacobian, double t, StateVector& dfdt) const;

 private:
  Matrix a_;
};

/// The integrator's observer: appends (t, x) to the records.
class StateRecorder {
 public:
  explicit StateRecorder(std::vector<TimedState>& records);
  void operator()(const StateVector& x, double t) const;

 private:
  std::vector<TimedState>* records_;
};

/// The unit-step response of the model on numPoints evenly spaced times from tStart to
/// tEnd (a Rosenbrock method at that constant step, no error control), every state
/// starting at initialValue. Fewer than two points: a warning and no result. Throws
/// QVInterruptException once abortFlag (may be null; set by any thread) is found set,
/// which happens within one step. Runs on the caller's thread.
std::vector<TimedValue> integrate(const StateSpace& model, double tStart, double tEnd,
                                  std::size_t numPoints, double initialValue,
                                  const std::atomic<bool>* abortFlag);

}  // namespace qvn::control
