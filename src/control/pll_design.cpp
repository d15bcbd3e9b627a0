/*
 * Designs the proportional and integral gains of a phase-locked loop for a target bandwidth.
 * designLoop first turns the target into a demodulator bandwidth and a rate exponent, stores both
 * in the shared PllLoopState and then hands that state to the search with the two phase margins to
 * meet. LoopDesign puts Kp where the plant's phase reaches its margin, then moves Ki in coarse
 * passes and a finer refinement. An index outside a frequency grid raises std::out_of_range, on
 * which designLoop puts the old gains back.
 */
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "control/constants.hpp"
#include "control/pll_loop.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::control {
namespace {

using Complex = std::complex<double>;
using Grid = std::vector<double>;

constexpr double kDesignBaseRate = 14062500.0;
constexpr std::size_t kCoarse = 32;   // points of a Ki-pass window
constexpr std::size_t kFine = 128;    // points of a refinement window
constexpr std::size_t kFineOffset = 256;

// Demodulator 3 dB bandwidth for a target bandwidth T: a2 T^2 + a1 T + a0 of the first
// row whose bound is not below T.
struct DemodBandwidthRow {
  // The fallback belongs to the row after this one: it is the result when that next row's
  // polynomial is not positive.
  double bound, fallback, a2, a1, a0;
};

// Rows per order 1 ... 8. The fitted rows of orders 2 to 8 are not known to us; those
// orders have none, and a design for them says so instead of guessing.
const std::vector<DemodBandwidthRow> kDemodRows[8] = {
    {{183.6999, 263.5917, 0, 1.421575, 0},
     {940.4364, 1417.387, 3.973522e-05, 1.462177, -2.136208},
     {6543.147, 10645.75, 3.268153e-05, 1.410311, 41.65317},
     {14786.27, 27049.14, 2.847526e-05, 1.389166, 288.0282},
     {37645.81, 106922.4, 7.034468e-05, -0.2434331, 15675.86},
     {51827.79, 236741.0, 0.0003156288, -19.1939, 382849.9},
     {60766.37, 471459.7, 0.001640168, -158.7185, 4057946.0},
     {65439.58, 804194.3, 0.005325029, -600.3738, 17290350.0}},
    {}, {}, {}, {}, {}, {}, {}};

// Phase margin for Kp and the target for Ki, per order 1 ... 8.
struct MarginConstants {
  double forKp, forKi;
};
constexpr MarginConstants kMargins[8] = {{65.3, 65.15}, {63.5, 63.36}, {63.1, 62.97}, {62.7, 62.58},
                                         {61.95, 61.84}, {61.6, 61.5},  {61.3, 61.21}, {61.1, 61.02}};

// The rows must not be empty, or the step back from the end would wrap. A target above the last
// bound is clamped to it. With the order 1 rows, a target of 100 uses the first row and gives
// 142.1575, and a target of 0 gives 0 there and so returns 10.
double demodBandwidthFor(const std::vector<DemodBandwidthRow>& rows, double target) {
  std::size_t i = 0;
  while (i < rows.size() && !(target <= rows[i].bound)) {
    ++i;
  }
  if (i == rows.size()) {
    --i;
    target = rows[i].bound;
  }
  const DemodBandwidthRow& row = rows[i];
  const double bw = row.a2 * target * target + row.a1 * target + row.a0;
  if (bw <= 0.0) {
    return i == 0 ? 10.0 : rows[i - 1].fallback;
  }
  return bw;
}

// Finds the smallest exponent, at most 7, whose rate is no more than 256 times the bandwidth. For
// 10000 Hz the limit is 2560000: 14062500 / 4 is still above it and 14062500 / 8 = 1757812.5 is
// not, so the result is 3.
std::uint64_t rateExponentFor(double demodBw) {
  std::uint64_t t = 0;
  while (t < 7 && !(256.0 * demodBw >= kDesignBaseRate / std::ldexp(1.0, static_cast<int>(t)))) {
    ++t;
  }
  return t;
}

// The magnitude of a discrete integrator goes as Ki / sin(pi f / fs), so dividing Ki by this ratio
// gives it at f0 the value it had at f. Sliding a window along the grid can thus stand for
// changing Ki.
double sinRatio(double f, double f0, double fs) { return std::sin(kPi * f / fs) / std::sin(kPi * f0 / fs); }

struct Db {
  Grid db;
  Grid deg;
};

Db inDb(const FactorResponse& r) {
  Db out;
  for (std::size_t i = 0; i < r.magnitude.size(); ++i) {
    out.db.push_back(20.0 * std::log10(r.magnitude[i]));
    out.deg.push_back(r.phase[i] / kPi * 180.0);
  }
  return out;
}

Db inDb(const std::vector<Complex>& values) { return {magnitudeDb(values), phaseDeg(values)}; }

// The plant's values at the two ends of the frequency band a window must bracket.
struct PlantEnds {
  double gFirst, gLast, phFirst, phLast;
};

// A window of the controller response C (starting at a, `length` points) brackets the target
// when the loop's phase and gain, with the plant's end values, straddle it.
bool windowBrackets(const Db& c, std::size_t a, std::size_t length, const PlantEnds& p, double target) {
  // Each controller end is paired with the opposite plant end. Controller phases of -40 to -10 and
  // plant phases of -80 to -90 degrees span margins from 50 to 90, which brackets 65.15.
  return c.deg.at(a) + p.phLast + 180.0 <= target && target <= c.deg.at(a + length - 1) + p.phFirst + 180.0 &&
         c.db.at(a) + p.gLast <= 0.0 && 0.0 <= c.db.at(a + length - 1) + p.gFirst;
}

// The loop's phase margin at its gain crossing within the window, interpolated linearly;
// X is where the crossing was found.
double windowMargin(const Db& c, std::size_t a, std::size_t length, const Db& plant, std::size_t& x) {
  x = 0;
  double best = 0.0;
  for (std::size_t j = 0; j + 1 < length; ++j) {
    const double s = c.db.at(a + j) + plant.db.at(j);
    if (x == 0 || (0.0 < s && s < best)) {
      x = j;
      best = s;
    }
    if (s < 0.0) {
      break;
    }
  }
  double pm = c.deg.at(a + x) + 180.0 + plant.deg.at(x);
  // Moves from point x towards the next by the share of the gain drop that lies above 0 dB. Gains
  // of 1 and -3 dB give 1 / 4, so margins of 70 and 66 degrees give 69. The loop stops one point
  // early so that x + 1 stays inside the window.
  pm += ((c.deg.at(a + x + 1) + 180.0 + plant.deg.at(x + 1)) - pm) * best /
        (best - (plant.db.at(x + 1) + c.db.at(a + x + 1)));
  return pm;
}

class LoopDesign {
 public:
  LoopDesign(PllLoopState& state, double forKp, double forKi)
      : s_(state), pmA_(forKp), pmT_(forKi), fs_(kDesignBaseRate / std::ldexp(1.0, static_cast<int>(state.rateExponent))) {
    // The controller part of this model is not used; controllerOn builds one for each gain being
    // tried. The state's order, bandwidth and rate exponent must be set by now.
    const PllLoopModel m0 = makePllLoopModel(1.0, 0.0, 0.0, s_.order, s_.demodBw, s_.rateExponent);
    plant_ = {{m0.nco, 1}, {m0.delay, 1}, {m0.demodStage, static_cast<std::uint64_t>(s_.order)}};
  }

  // Leaves kp and ki alone when the plant's phase never crosses within the usable band.
  void run() {
    const auto order = static_cast<double>(s_.order);
    const Grid f1 = logspace(std::log10(s_.targetBw / 100.0 / order), std::log10(s_.demodBw * 10.0 / order), 128);
    const FactorResponse r1 = factorResponse(plant_, f1);
    std::size_t y = 0;
    while (y < f1.size() && !(r1.phase[y] / kPi * 180.0 < pmA_ - 180.0)) {
      ++y;
    }
    // Keeps y - 2 and y + 1 inside the 128 points for the finer grid below.
    if (y < 2 || y > 124) {
      return;
    }
    f2_ = linspace(f1.at(y - 2), f1.at(y + 1), 128);
    const FactorResponse r2 = factorResponse(plant_, f2_);
    std::size_t m = 127;
    while (m > 0 && !(r2.phase.at(m) / kPi * 180.0 > pmA_ - 180.0)) {
      --m;
    }
    // Makes the plant's gain times Kp equal to 1 at point m, the highest one whose phase is still
    // above the limit: a magnitude of 0.02 gives a Kp of 50.
    s_.kp = 1.0 / r2.magnitude.at(m);
    logging::LogRecord(logging::debug) << "Kp search: " << s_.kp << " at " << m;
    double kiT = f2_.at(m) * kPi * s_.kp / fs_ * 0.25;
    f3_ = logspace(std::log10(f2_.at(0)), std::log10(f2_.at(127)), 32);
    plantDb_ = inDb(r2);
    ends_ = {plantDb_.db.at(0), plantDb_.db.at(127), plantDb_.deg.at(0), plantDb_.deg.at(127)};
    kiT = indexSearch(kiT);
    std::size_t x = 0;
    if (kiPasses(kiT, x)) {
      refine(x);
    }
    logging::LogRecord(logging::debug) << "End of loops, Kp " << s_.kp << ", Ki_i " << s_.ki;
  }

 private:
  Db controllerOn(double ki, const Grid& f) const {
    return inDb(tfResponse(makePllLoopModel(s_.kp, ki, 0.0, s_.order, s_.demodBw, s_.rateExponent).controller, f));
  }

  Db plantOn(const Grid& f) const { return inDb(factorResponse(plant_, f)); }

  // Looks for the first single controller point that brackets the target and rescales Ki by the
  // point before it. Without a match k is 64 and the last point is used; a match at point 0 leaves
  // Ki as it is.
  double indexSearch(double kiT) const {
    const Grid f4 = logspace(std::log10(f3_.at(0)),
                             std::min(std::log10(f3_.at(31)) + 3.0, std::log10(fs_ * 0.5)), 64);
    const Db c = controllerOn(kiT, f4);
    std::size_t k = 0;
    while (k < 64 && !(c.deg.at(k) + ends_.phLast + 180.0 <= pmT_ && pmT_ <= c.deg.at(k) + ends_.phFirst + 180.0 &&
                       c.db.at(k) + ends_.gLast <= 0.0 && 0.0 <= c.db.at(k) + ends_.gFirst)) {
      ++k;
    }
    logging::LogRecord(logging::debug) << "Idx search: " << k;
    return k >= 1 ? kiT / sinRatio(f4.at(k - 1), f4.at(0), fs_) : kiT;
  }

  // True when a pass matched or never engaged: the refinement follows, around x.
  bool kiPasses(double kiT, std::size_t& x) {
    const double l0 = std::log10(f3_.at(0));
    // Carries the logarithmic step of f3 on to 256 points; those at or above half the sampling
    // rate are dropped next.
    const Grid f5 = logspace(l0, l0 + 255.0 * (std::log10(f3_.at(1)) - l0), 256);
    Grid g;
    for (const double f : f5) {
      if (f < fs_ * 0.5) {
        g.push_back(f);
      }
    }
    for (int pass = 0; pass <= 14; ++pass) {
      logging::LogRecord(logging::debug) << "Start Ki loop " << pass << ", Kp " << s_.kp << ", Kitmp " << kiT;
      const Db c = controllerOn(kiT, g);
      bool engaged = false;
      for (std::size_t a = 0; a + kCoarse <= g.size(); ++a) {
        engaged = engaged || c.deg.at(a) + ends_.phLast + 180.0 <= pmT_;
        if (!windowBrackets(c, a, kCoarse, ends_, pmT_)) {
          continue;
        }
        if (windowMargin(c, a, kCoarse, plantDb_, x) > pmT_) {
          if (a != 0 || pass != 0) {
            s_.ki = kiT / sinRatio(g.at(a), g.at(0), fs_);
          }
          return true;
        }
      }
      if (!engaged) {
        x = 0;
        return true;
      }
      // An engaged pass has tried at least one window, so g holds kCoarse points or more and the
      // subtraction cannot wrap. The next pass starts about where the last window of this one
      // stood.
      kiT = kiT / sinRatio(g.at(g.size() - kCoarse), g.at(0), fs_);
    }
    return false;
  }

  void refine(std::size_t x) {
    const Grid f6 = logspace(std::log10(f3_.at(0)), std::log10(f3_.at(31)), 128);
    const Grid p6 = plantOn(f6).db;
    const double s3 = std::log10(f3_.at(1)) - std::log10(f3_.at(0));
    const double lx = std::log10(f3_.at(x));
    const Grid f7 = logspace(lx - 3.0 * s3, lx + 4.0 * s3, 128);
    const Db p7 = plantOn(f7);
    const double s7 = std::log10(f7.at(1)) - std::log10(f7.at(0));
    const double l7 = std::log10(f7.at(0));
    // Uses the step of f7 and starts 256 steps below it, so f8[256 + j] is the frequency f7[j] and
    // a window starting at kFineOffset lies exactly on the plant's grid.
    const Grid f8 = logspace(l7 - 256.0 * s7, l7 + 127.0 * s7, 384);
    const Db c = controllerOn(s_.ki, f8);
    const PlantEnds ends{p7.db.at(0), p7.db.at(127), p7.deg.at(0), p7.deg.at(127)};
    std::size_t winner = kFineOffset;
    // Walks down from window 255, remembering the last one whose margin exceeds the target. The
    // first bracketing window that does not exceed it ends the walk, and Ki is corrected by the
    // remembered winner. If there was none, winner is still kFineOffset, the ratio is 1 and Ki
    // stays the same.
    for (std::size_t a = kFineOffset; a-- > 0;) {
      if (!windowBrackets(c, a, kFine, ends, pmT_)) {
        continue;
      }
      std::size_t crossing = 0;
      if (windowMargin(c, a, kFine, p7, crossing) > pmT_) {
        winner = a;
        continue;
      }
      const double r = sinRatio(f8.at(winner), f8.at(kFineOffset), fs_);
      char text[80];
      std::snprintf(text, sizeof text, "Correcting the winning Ki by %0.4f on %zu", r, winner);
      logging::LogRecord(logging::debug) << text;
      s_.ki = s_.ki / r;
      checkLoopGainFalls(f6, p6);
      return;
    }
  }

  // A loop gain still above 0 dB at the top of F6 leaves the grid.
  void checkLoopGainFalls(const Grid& f6, const Grid& p6) const {
    const Grid c = controllerOn(s_.ki, f6).db;
    std::size_t last = 0;
    bool any = false;
    for (std::size_t i = 0; i < f6.size(); ++i) {
      if (p6.at(i) + c.at(i) > 0.0) {
        last = i;
        any = true;
      }
    }
    if (any) {
      // The value is not needed, just the bounds check of at: with last at 127 it asks for element
      // 128 and throws std::out_of_range.
      static_cast<void>(f6.at(last + 1));
    }
  }

  PllLoopState& s_;
  double pmA_;
  double pmT_;
  double fs_;
  std::vector<LoopFactor> plant_;
  Grid f2_;
  Grid f3_;
  Db plantDb_;
  PlantEnds ends_{};
};

}  // namespace

void searchPllGains(PllLoopState& state, double pmForKp, double pmForKi) {
  LoopDesign(state, pmForKp, pmForKi).run();
}

// Orders outside 1 to 8 count as available because designLoop designs them as order 1; testing
// them first also keeps the table index in range.
bool pllDesignAvailable(std::int64_t order) {
  return order < 1 || order > 8 || !kDemodRows[order - 1].empty();
}

void designLoop(PllLoopState& state, PllGainSearch search) {
  const bool legal = state.order >= 1 && state.order <= 8;
  const std::vector<DemodBandwidthRow>& rows = kDemodRows[legal ? state.order - 1 : 0];
  if (rows.empty()) {
    logging::LogRecord(logging::warning)
        << "PLL design for demodulator order " << state.order
        << " is not available: its demodulator bandwidth table is missing. Only order 1 can be designed.";
    return;
  }
  state.demodBw = 1.02 * demodBandwidthFor(rows, state.targetBw);
  state.kd = 0.0;
  MarginConstants margins{68.8, 68.8};
  if (legal) {
    margins = kMargins[state.order - 1];
  } else {
    logging::LogRecord(logging::warning) << "Illegal demodulator order " << state.order << ".";
    state.order = 1;
  }
  // Must be set before the search, which derives its sampling rate from it.
  state.rateExponent = rateExponentFor(state.demodBw);
  const double kp = state.kp;
  const double ki = state.ki;
  try {
    search(state, margins.forKp, margins.forKi);
  } catch (const std::out_of_range&) {
    logging::LogRecord(logging::warning)
        << "PLL design for target bandwidth " << state.targetBw << " Hz at demodulator order " << state.order
        << " left its frequency grids; the gains stay unchanged.";
    // The search may have written new gains before it threw. The bandwidth, order and rate
    // exponent set above are kept, and the rate below follows them.
    state.kp = kp;
    state.ki = ki;
  }
  state.rate = kDesignBaseRate / std::ldexp(1.0, static_cast<int>(state.rateExponent));
}

}  // namespace qvn::control
