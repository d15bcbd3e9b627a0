/*
 * Finds the roots of a real polynomial with the three-stage Jenkins-Traub method.
 * findPolynomialRoots first takes out the roots at zero, then lets RootSearch split off one real
 * root or one quadratic factor at a time until degree 2 or less is left for solveQuadratic. Within
 * a search, an auxiliary polynomial K is stepped first without a shift, then with a fixed shift,
 * and finally by an iteration that moves the shift with each step. The members of RootSearch carry
 * the state between these stages, so the order of calls matters: the division of p_ comes before
 * computeScalars, and computeScalars before nextK or newEstimate.
 */
#include "control/polynomial_roots.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "foundation/logging/log_record.hpp"

namespace qvn::control {
namespace {

// A polynomial of degree n has n + 1 coefficients.
constexpr int kSize = kMaxPolynomialDegree + 1;
constexpr double kEps = 2.220446049250313e-16;
constexpr double kLargest = std::numeric_limits<double>::max();
constexpr double kSmallest = 2.2250738585072014e-308;
// The level to which scale brings the smallest coefficient when it rescales.
constexpr double kLo = kSmallest / kEps;

// sr + i si is the root of smaller modulus and lr + i li the larger one; a complex pair shares its
// real part. A single real root is held in sr alone.
struct Quadratic {
  double sr = 0.0, si = 0.0, lr = 0.0, li = 0.0;
};

// Solves a x^2 + b1 x + c. A zero a leaves a linear equation, with its root in sr; a zero c makes
// one root 0.
Quadratic solveQuadratic(double a, double b1, double c) {
  Quadratic q;
  if (a == 0.0) {
    if (b1 != 0.0) {
      q.sr = -c / b1;
    }
    return q;
  }
  if (c == 0.0) {
    q.lr = -b1 / a;
    return q;
  }
  const double b = b1 / 2.0;
  double e = 0.0;
  double d = 0.0;
  // Computes d = sqrt(|b^2 - a c|) without forming b^2, which could overflow; dividing by the
  // larger of |b| and |c| keeps the quotients small. The sign of e tells real roots from complex
  // ones.
  if (std::fabs(b) < std::fabs(c)) {
    e = c >= 0.0 ? b * (b / std::fabs(c)) - a : b * (b / std::fabs(c)) + a;
    d = std::sqrt(std::fabs(e)) * std::sqrt(std::fabs(c));
  } else {
    e = 1.0 - (a / b) * (c / b);
    d = std::sqrt(std::fabs(e)) * std::fabs(b);
  }
  if (e >= 0.0) {
    // Giving d the sign opposite to b avoids cancellation in the larger root, and the smaller one
    // follows from the product c / a. For x^2 - 3x + 2, b is -1.5, e is 0.125 and d is 0.5, so lr
    // = 2 and sr = 1.
    if (b >= 0.0) {
      d = -d;
    }
    q.lr = (-b + d) / a;
    if (q.lr != 0.0) {
      q.sr = (c / q.lr) / a;
    }
  } else {
    q.sr = q.lr = -b / a;
    q.si = std::fabs(d / a);
    q.li = -q.si;
  }
  return q;
}

// Divides c (n coefficients) by x^2 + u x + v: quotient into q, remainder a, b.
void quadraticSyntheticDivision(int n, double u, double v, const double* c, double* q, double& a,
                                double& b) {
  // Each q[i] is c[i] - u q[i-1] - v q[i-2]. The last two values are the remainder b (x + u) + a,
  // the ones before them the quotient. For {1, 2, 3} with u = v = 1 this gives q = {1, 1, 1}, so
  // the quotient is 1 and the remainder x + 2. Needs n >= 2.
  b = q[0] = c[0];
  a = q[1] = c[1] - u * b;
  for (int i = 2; i < n; ++i) {
    q[i] = c[i] - (u * a + v * b);
    b = a;
    a = q[i];
  }
}

// Everything one search works on; a local of every call, so that calls are
// reentrant and allocate nothing.
class RootSearch {
 public:
  // n must not exceed kMaxPolynomialDegree, or the copy would run past p_; the first and last
  // coefficients must be non-zero, because later steps divide by them or take their logarithm.
  RootSearch(const double* coefficients, int n) : n_(n), nn_(n + 1) {
    for (int i = 0; i < nn_; ++i) {
      p_[i] = coefficients[i];
    }
  }

  int degree() const { return n_; }
  const double* p() const { return p_; }

  // One pass of the main loop: the roots found (0, 1 or 2) and their values.
  int findNextRoots(double& xx, double& yy, Quadratic& found);

 private:
  void scale();
  double lowerBound();
  void stageOne();
  int computeScalars();
  void nextK(int type);
  void newEstimate(int type, double& uu, double& vv);
  int realIteration(double& s, bool& cluster);
  int quadraticIteration(double uu, double vv);
  int fixedShiftStage(int limit, double u, double v);
  void saveK() { std::copy(k_, k_ + n_, savedK_); }
  void restoreK() { std::copy(savedK_, savedK_ + n_, k_); }

  // Degree of the polynomial still to be solved; it shrinks with each factor found, and nn_ stays
  // n_ + 1.
  int n_;
  int nn_;
  double p_[kSize] = {};
  // Quotient of p_ by the current trial factor. After a successful iteration it is the polynomial
  // that remains.
  double qp_[kSize] = {};
  // The auxiliary polynomial K, one degree below p_; qk_ is its quotient by the trial factor.
  double k_[kSize] = {};
  double qk_[kSize] = {};
  // savedK_ brings K back after a failed iteration within one shift, stageK_ restarts it for the
  // next shift.
  double savedK_[kSize] = {};
  double stageK_[kSize] = {};
  // The trial factor is x^2 + u_ x + v_; a_ and b_ are the remainder of p_ divided by it, c_ and
  // d_ that of k_.
  double u_ = 0.0, v_ = 0.0, a_ = 0.0, b_ = 0.0, c_ = 0.0, d_ = 0.0;
  double a1_ = 0.0, a3_ = 0.0, a7_ = 0.0, e_ = 0.0, f_ = 0.0, g_ = 0.0, h_ = 0.0;
  Quadratic roots_;
};

// Multiplies all coefficients by one power of two, which leaves the roots alone and costs no
// rounding in the normal range. It scales down when the largest coefficient is 10 or more, and
// scales up only if the largest stays below overflow.
void RootSearch::scale() {
  double largest = 0.0;
  double smallest = kLargest;
  for (int i = 0; i < nn_; ++i) {
    const double x = std::fabs(p_[i]);
    largest = std::max(largest, x);
    if (x != 0.0 && x < smallest) {
      smallest = x;
    }
  }
  double sc = kLo / smallest;
  if ((sc <= 1.0 && largest >= 10.0) || (sc > 1.0 && kLargest / sc >= largest)) {
    // The quotient can underflow to 0, whose logarithm could not be converted to an int.
    if (sc == 0.0) {
      sc = kSmallest;
    }
    const auto l = static_cast<int>(std::log(sc) / std::log(2.0) + 0.5);
    const double factor = std::ldexp(1.0, l);
    if (factor != 1.0) {
      for (int i = 0; i < nn_; ++i) {
        p_[i] *= factor;
      }
    }
  }
}

// Cauchy's lower bound of the moduli of the roots.
double RootSearch::lowerBound() {
  double pt[kSize];
  for (int i = 0; i < nn_; ++i) {
    pt[i] = std::fabs(p_[i]);
  }
  // With all coefficients made positive except the last, the polynomial has exactly one positive
  // root, and that root is the bound. For x^2 - 3x + 2 it is the root of x^2 + 3x - 2, about 0.56,
  // below the true roots 1 and 2.
  pt[n_] = -pt[n_];
  // Taking the difference of logarithms avoids a quotient that could overflow or underflow.
  double x = std::exp((std::log(-pt[n_]) - std::log(pt[0])) / n_);
  if (pt[n_ - 1] != 0.0) {
    const double xm = -pt[n_] / pt[n_ - 1];
    if (xm < x) {
      x = xm;
    }
  }
  // Shrinks x tenfold while the value at the smaller point is still positive, so that Newton's
  // method starts close to the root.
  for (;;) {
    const double xm = 0.1 * x;
    double ff = pt[0];
    for (int i = 1; i < nn_; ++i) {
      ff = ff * xm + pt[i];
    }
    if (!(ff > 0.0)) {
      break;
    }
    x = xm;
  }
  double dx = 0.0;
  // Newton steps to a relative change of 0.5 %; the bound only sets the size of the shift, so more
  // digits are not needed.
  do {
    double ff = pt[0];
    double df = pt[0];
    for (int i = 1; i < n_; ++i) {
      ff = x * ff + pt[i];
      df = x * df + ff;
    }
    ff = x * ff + pt[n_];
    dx = ff / df;
    x -= dx;
  } while (std::fabs(dx / x) > 0.005);
  return x;
}

// Five steps without shift from the scaled derivative.
void RootSearch::stageOne() {
  // Starts K as the derivative of p_ divided by the degree, which makes its leading coefficient
  // that of p_.
  k_[0] = p_[0];
  for (int i = 1; i < n_; ++i) {
    k_[i] = (n_ - i) * p_[i] / n_;
  }
  const double aa = p_[n_];
  const double bb = p_[n_ - 1];
  bool zerok = k_[n_ - 1] == 0.0;
  for (int step = 0; step < 5; ++step) {
    // A constant term of zero, or one small enough to be rounding noise, cannot serve as a
    // divisor; K is then just divided by x, which is a shift by one place.
    if (zerok) {
      for (int j = n_ - 1; j >= 1; --j) {
        k_[j] = k_[j - 1];
      }
      k_[0] = 0.0;
      zerok = k_[n_ - 1] == 0.0;
    } else {
      // Chosen so that the constant term of t K + p_ vanishes, which makes the sum divisible by x.
      const double t = -aa / k_[n_ - 1];
      for (int j = n_ - 1; j >= 1; --j) {
        k_[j] = t * k_[j - 1] + p_[j];
      }
      k_[0] = p_[0];
      zerok = std::fabs(k_[n_ - 1]) <= std::fabs(bb) * kEps * 10.0;
    }
  }
  std::copy(k_, k_ + n_, stageK_);
}

// Divides K by the trial factor and derives the scalars for nextK and newEstimate. The returned
// type says which formulas match them: 1 when they were divided by c_, 2 by d_, 3 when the factor
// divides K almost exactly and no scalars are set. Dividing by the larger of c_ and d_ limits
// their growth. The result goes stale as soon as k_, u_, v_, a_ or b_ changes.
int RootSearch::computeScalars() {
  quadraticSyntheticDivision(n_, u_, v_, k_, qk_, c_, d_);
  if (std::fabs(c_) <= 100.0 * kEps * std::fabs(k_[n_ - 1]) &&
      std::fabs(d_) <= 100.0 * kEps * std::fabs(k_[n_ - 2])) {
    return 3;
  }
  h_ = v_ * b_;
  if (std::fabs(d_) >= std::fabs(c_)) {
    e_ = a_ / d_;
    f_ = c_ / d_;
    g_ = u_ * b_;
    a3_ = e_ * (g_ + a_) + h_ * (b_ / d_);
    a1_ = f_ * b_ - a_;
    a7_ = h_ + (f_ + u_) * a_;
    return 2;
  }
  e_ = a_ / c_;
  f_ = d_ / c_;
  g_ = e_ * u_;
  a3_ = e_ * a_ + (g_ + h_ / c_) * b_;
  a1_ = b_ - a_ * (d_ / c_);
  a7_ = g_ * d_ + h_ * f_ + a_;
  return 1;
}

// Computes the next K from the quotients qp_ and qk_. It may divide a3_ and a7_ by a1_ in place,
// so computeScalars must run again before newEstimate uses them.
void RootSearch::nextK(int type) {
  if (type == 3) {
    k_[0] = k_[1] = 0.0;
    for (int i = 2; i < n_; ++i) {
      k_[i] = qk_[i - 2];
    }
    return;
  }
  const double r = type == 1 ? b_ : a_;
  // When a1_ is negligible beside the term it was formed from, dividing by it would blow up, so K
  // is built in unscaled form.
  if (std::fabs(a1_) > 10.0 * kEps * std::fabs(r)) {
    a7_ /= a1_;
    a3_ /= a1_;
    k_[0] = qp_[0];
    k_[1] = qp_[1] - a7_ * qp_[0];
    for (int i = 2; i < n_; ++i) {
      k_[i] = a3_ * qk_[i - 2] - a7_ * qp_[i - 1] + qp_[i];
    }
  } else {
    k_[0] = 0.0;
    k_[1] = -a7_ * qp_[0];
    for (int i = 2; i < n_; ++i) {
      k_[i] = a3_ * qk_[i - 2] - a7_ * qp_[i - 1];
    }
  }
}

// Estimates a better u and v from the current K and scalars. Both stay 0 when there is no
// estimate, for type 3 or a zero denominator, and the callers read v == 0 that way.
void RootSearch::newEstimate(int type, double& uu, double& vv) {
  uu = vv = 0.0;
  if (type == 3) {
    return;
  }
  double a4 = 0.0;
  double a5 = 0.0;
  if (type == 2) {
    a4 = (a_ + g_) * f_ + h_;
    a5 = (f_ + u_) * c_ + v_ * d_;
  } else {
    a4 = a_ + u_ * b_ + h_ * f_;
    a5 = c_ + (u_ + v_ * f_) * d_;
  }
  const double b1 = -k_[n_ - 1] / p_[n_];
  const double b2 = -(k_[n_ - 2] + b1 * p_[n_ - 1]) / p_[n_];
  const double c1 = v_ * b2 * a1_;
  const double c2 = b1 * a7_;
  const double c3 = b1 * b1 * a3_;
  const double c4 = c1 - (c2 + c3);
  const double t = a5 + b1 * a4 - c4;
  if (t != 0.0) {
    uu = u_ - (u_ * (c3 + c2) + v_ * (b1 * a1_ + b2 * a7_)) / t;
    vv = v_ * (1.0 + c4 / t);
  }
}

// Refines a real root from s. Returns 1 with the root in roots_ and the deflated polynomial in
// qp_, otherwise 0. s is updated in place, because fixedShiftStage builds a quadratic from it when
// cluster is set.
int RootSearch::realIteration(double& s, bool& cluster) {
  cluster = false;
  double t = 0.0;
  double omp = 0.0;
  for (int j = 0;;) {
    double pv = qp_[0] = p_[0];
    for (int i = 1; i < nn_; ++i) {
      pv = qp_[i] = pv * s + p_[i];
    }
    const double mp = std::fabs(pv);
    const double ms = std::fabs(s);
    double ee = 0.5 * std::fabs(qp_[0]);
    for (int i = 1; i < nn_; ++i) {
      ee = ee * ms + std::fabs(qp_[i]);
    }
    // Accepts s once |p(s)| is within 20 times the estimated rounding error of evaluating it;
    // further steps could not improve it.
    if (mp <= 20.0 * kEps * (2.0 * ee - mp)) {
      roots_ = Quadratic{s, 0.0, 0.0, 0.0};
      return 1;
    }
    if (++j > 10) {
      return 0;
    }
    // Steps below 0.1 % of s while |p(s)| grows point to two real roots close together, which this
    // iteration separates poorly.
    if (j >= 2 && std::fabs(t) <= 0.001 * std::fabs(s - t) && mp > omp) {
      cluster = true;
      return 0;
    }
    omp = mp;
    double kv = qk_[0] = k_[0];
    for (int i = 1; i < n_; ++i) {
      kv = qk_[i] = kv * s + k_[i];
    }
    if (std::fabs(kv) > std::fabs(k_[n_ - 1]) * 10.0 * kEps) {
      t = -pv / kv;
      k_[0] = qp_[0];
      for (int i = 1; i < n_; ++i) {
        k_[i] = t * qk_[i - 1] + qp_[i];
      }
    } else {
      k_[0] = 0.0;
      for (int i = 1; i < n_; ++i) {
        k_[i] = qk_[i - 1];
      }
    }
    kv = k_[0];
    for (int i = 1; i < n_; ++i) {
      kv = kv * s + k_[i];
    }
    // A K(s) that is only rounding noise gives no usable step, so s stays where it is for this
    // round.
    t = std::fabs(kv) > std::fabs(k_[n_ - 1]) * 10.0 * kEps ? -pv / kv : 0.0;
    s += t;
  }
}

// Refines a quadratic factor from uu and vv. Returns 2 with both roots in roots_ and the quotient
// in qp_, otherwise 0.
int RootSearch::quadraticIteration(double uu, double vv) {
  u_ = uu;
  v_ = vv;
  bool restarted = false;
  double relstp = 0.0;
  double omp = 0.0;
  for (int j = 0;;) {
    roots_ = solveQuadratic(1.0, u_, v_);
    // Gives up when the two roots are real and their moduli differ by more than 1 %, as with 1 and
    // 1.02; a complex pair has equal real parts here and passes.
    if (std::fabs(std::fabs(roots_.sr) - std::fabs(roots_.lr)) > 0.01 * std::fabs(roots_.lr)) {
      return 0;
    }
    quadraticSyntheticDivision(nn_, u_, v_, p_, qp_, a_, b_);
    // Size of p_ at a root of the trial factor, taken from the remainder b (x + u) + a, where x +
    // u equals -sr + i si for a complex pair.
    const double mp = std::fabs(a_ - roots_.sr * b_) + std::fabs(roots_.si * b_);
    const double zm = std::sqrt(std::fabs(v_));
    // Running error bound for that value, evaluated at the root modulus sqrt(|v|).
    double ee = 2.0 * std::fabs(qp_[0]);
    for (int i = 1; i < n_; ++i) {
      ee = ee * zm + std::fabs(qp_[i]);
    }
    const double t = -roots_.sr * b_;
    ee = ee * zm + std::fabs(a_ + t);
    ee = (9.0 * ee + 2.0 * std::fabs(t) - 7.0 * (std::fabs(a_ + t) + zm * std::fabs(b_))) * kEps;
    if (mp <= 20.0 * ee) {
      return 2;
    }
    if (++j > 20) {
      return 0;
    }
    if (j >= 2 && relstp <= 0.01 && mp >= omp && !restarted) {
      // A stalled iteration gets one push away from where it stalled.
      relstp = std::sqrt(std::max(relstp, kEps));
      u_ -= u_ * relstp;
      v_ += v_ * relstp;
      quadraticSyntheticDivision(nn_, u_, v_, p_, qp_, a_, b_);
      for (int i = 0; i < 5; ++i) {
        nextK(computeScalars());
      }
      restarted = true;
      // Gives the restarted iteration a full count again; the restarted flag keeps this from
      // happening twice.
      j = 0;
    }
    omp = mp;
    nextK(computeScalars());
    double ui = 0.0;
    double vi = 0.0;
    newEstimate(computeScalars(), ui, vi);
    if (vi == 0.0) {
      return 0;
    }
    relstp = std::fabs((vi - v_) / vi);
    u_ = ui;
    v_ = vi;
  }
}

// Steps K up to limit times with u and v held fixed and watches two estimates: the v of a
// quadratic factor and a real root. When one settles, the matching iteration takes over. Returns
// the number of roots found, or 0.
int RootSearch::fixedShiftStage(int limit, double u, double v) {
  u_ = u;
  v_ = v;
  double betav = 0.25;
  double betas = 0.25;
  bool realFlag = true;
  quadraticSyntheticDivision(nn_, u_, v_, p_, qp_, a_, b_);
  int type = computeScalars();
  double ovv = 0.0, oss = 0.0, otv = 0.0, ots = 0.0;
  for (int j = 0; j < limit; ++j) {
    nextK(type);
    type = computeScalars();
    double ui = 0.0;
    double vi = 0.0;
    newEstimate(type, ui, vi);
    const double vv = vi;
    const double ss = k_[n_ - 1] != 0.0 ? -p_[n_] / k_[n_ - 1] : 0.0;
    double tv = 1.0;
    double ts = 1.0;
    if (j != 0 && type != 3) {
      if (vv != 0.0) {
        tv = std::fabs((vv - ovv) / vv);
      }
      if (ss != 0.0) {
        ts = std::fabs((ss - oss) / ss);
      }
      // An estimate passes when its relative change shrinks and the product of the last two
      // changes is below the threshold: 0.4 followed by 0.3 gives 0.12, which is under 0.25.
      const double tvv = tv < otv ? tv * otv : 1.0;
      const double tss = ts < ots ? ts * ots : 1.0;
      const bool vpass = tvv < betav;
      const bool spass = tss < betas;
      if (spass || vpass) {
        // Both iterations overwrite K, so it is saved for a second attempt or for going on with
        // the fixed shift.
        saveK();
        double s = ss;
        bool triedQuadratic = false;
        bool triedReal = false;
        enum class Step { quadratic, real, restore, done };
        Step step = Step::quadratic;
        // The real iteration goes first only if its estimate settled better. After a real attempt
        // that ended without a cluster, realFlag skips it here.
        if (spass && (!vpass || tss < tvv)) {
          step = realFlag ? Step::real : Step::restore;
        }
        while (step != Step::done) {
          switch (step) {
            case Step::quadratic:
              if (quadraticIteration(ui, vi) > 0) {
                return 2;
              }
              triedQuadratic = true;
              // Each failed attempt quarters its threshold, so the next one waits for clearer
              // convergence.
              betav *= 0.25;
              if (triedReal || !spass) {
                realFlag = false;
                step = Step::restore;
              } else {
                restoreK();
                step = Step::real;
              }
              break;
            case Step::real: {
              bool cluster = false;
              if (realIteration(s, cluster) > 0) {
                return 1;
              }
              realFlag = cluster;
              triedReal = true;
              betas *= 0.25;
              if (realFlag) {
                // Almost a double real root: try it as a quadratic factor.
                ui = -2.0 * s;
                vi = s * s;
                step = Step::quadratic;
              } else {
                step = Step::restore;
              }
              break;
            }
            case Step::restore:
              restoreK();
              // Offers the quadratic a turn if its estimate passed and it has not run yet. The
              // tried flags make the loop end: real runs at most once, quadratic at most twice.
              step = vpass && !triedQuadratic ? Step::quadratic : Step::done;
              break;
            case Step::done:
              break;
          }
        }
        // The iterations moved u_ and v_ and left other quotients behind; the division and the
        // scalars must be redone before nextK continues.
        u_ = u;
        v_ = v;
        quadraticSyntheticDivision(nn_, u_, v_, p_, qp_, a_, b_);
        type = computeScalars();
      }
    }
    ovv = vv;
    oss = ss;
    otv = tv;
    ots = ts;
  }
  return 0;
}

// Finds the next factor of p_ and deflates by it. xx and yy belong to the caller, so the shift's
// direction keeps turning from one factor to the next.
int RootSearch::findNextRoots(double& xx, double& yy, Quadratic& found) {
  scale();
  const double bound = lowerBound();
  stageOne();
  const double rotation = 94.0 * std::acos(-1.0) / 180.0;
  const double cos94 = std::cos(rotation);
  const double sin94 = std::sin(rotation);
  // Each failed shift is turned by 94 degrees and the next gets 20 more steps, from 20 up to 400.
  // The first one overall points to -45 + 94 = 49 degrees.
  for (int jj = 1; jj <= 20; ++jj) {
    const double xxNew = cos94 * xx - sin94 * yy;
    yy = sin94 * xx + cos94 * yy;
    xx = xxNew;
    const double sr = bound * xx;
    const int count = fixedShiftStage(20 * jj, -2.0 * sr, bound);
    if (count > 0) {
      found = roots_;
      // The counts shrink first, so that exactly the quotient's coefficients are copied over p_.
      nn_ -= count;
      n_ = nn_ - 1;
      std::copy(qp_, qp_ + nn_, p_);
      return count;
    }
    std::copy(stageK_, stageK_ + n_, k_);
  }
  return 0;
}

}  // namespace

// degree is input and output: it stays unchanged when all roots are found, becomes the number
// found when the search does not converge, 0 for a zero leading coefficient and -1 above the
// limit. The arrays need room for that many roots.
void findPolynomialRoots(const double* coefficients, int* degree, double* realParts,
                         double* imagParts) {
  const int total = *degree;
  if (total > kMaxPolynomialDegree) {
    logging::LogRecord(logging::error)
        << "Polynom root finding terminated. The entered Degree is greater than MAXDEGREE.";
    *degree = -1;
    return;
  }
  if (coefficients[0] == 0.0) {
    logging::LogRecord(logging::warning) << "Polynom root finding terminated. The leading "
                                            "coefficient is zero. No further action taken.";
    *degree = 0;
    return;
  }
  int n = total;
  int next = 0;
  // Each trailing zero coefficient is a root at 0. {1, 0, -1, 0}, which is x^3 - x, yields one and
  // leaves degree 2. Taking them out first also gives lowerBound the non-zero constant term it
  // needs.
  while (n > 0 && coefficients[n] == 0.0) {
    realParts[next] = imagParts[next] = 0.0;
    ++next;
    --n;
  }
  if (n < 1) {
    return;
  }
  RootSearch search(coefficients, n);
  double xx = std::sqrt(0.5);
  double yy = -xx;
  // Each pass removes one or two roots from a degree of at least 3, so degree 1 or 2 is left at
  // the end.
  while (search.degree() > 2) {
    const int before = search.degree();
    Quadratic found;
    const int count = search.findNextRoots(xx, yy, found);
    if (count == 0) {
      logging::LogRecord(logging::warning)
          << "Polynom root finding terminated. No convergence after 20 shifts.";
      *degree = total - before;
      return;
    }
    // The roots already stored number total - before, so new ones follow without gaps, after those
    // at zero.
    const int at = total - before;
    realParts[at] = found.sr;
    imagParts[at] = found.si;
    if (count == 2) {
      realParts[at + 1] = found.lr;
      imagParts[at + 1] = found.li;
    }
  }
  const double* p = search.p();
  if (search.degree() == 1) {
    realParts[total - 1] = -p[1] / p[0];
    imagParts[total - 1] = 0.0;
  } else {
    const Quadratic q = solveQuadratic(p[0], p[1], p[2]);
    realParts[total - 2] = q.sr;
    imagParts[total - 2] = q.si;
    realParts[total - 1] = q.lr;
    imagParts[total - 1] = q.li;
  }
}

}  // namespace qvn::control
