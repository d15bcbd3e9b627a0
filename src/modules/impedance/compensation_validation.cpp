/*
 * Compares measured impedance traces with their reference loads and checks the load values before
 * a step begins. For a trace, the points are first averaged into one resistance and one
 * capacitance or inductance, which are reported and then held against the target. Whether the load
 * is read as a parallel or a series circuit is decided once from the target resistance and carried
 * along with the averages. A mismatch ends in an exception, while a small open capacitance merely
 * changes the caller's calibration mode. The check of load values is separate and gathers its
 * findings as messages.
 */
#include "modules/impedance/compensation_validation.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "session/value_text.hpp"

namespace qvn {
namespace {

constexpr double kTwoPi = 2.0 * 3.14159265358979323846;
// Serves twice: targets with this capacitance or more are not validated, and it sets the frequency
// at which evaluate changes from resistance to capacitance.
constexpr double kMaxValidatedCapacitance = 1e-11;
constexpr double kParallelAbove = 100.0;
constexpr double kSeriesCorner = 2000.0;
constexpr double kResistanceBelow = 100000.0;
constexpr std::uint32_t kUnderflowFlags = 0x1000040;
constexpr double kHigh = 1.05;
constexpr double kLow = 0.95;
constexpr double kOpenTarget = 1e6;
// Equals kLow times kOpenTarget, so an open may read 5 percent below 1 megohm.
constexpr double kOpenThreshold = 950000.0;
constexpr double kShortLimit = 10.0;
constexpr double kTwoTerminalSeries = 100.0;
constexpr double kSmallOpenCapacitance = 4e-12;
constexpr const char* kOhm = "&#8486;";

// One %f conversion followed by one %s, given the value and its prefix.
std::string formatWithPrefix(const char* format, double value, const std::string& unit) {
  const SiPrefix prefix = siPrefix(value, unit);
  char buffer[128];
  // Text beyond 127 characters is cut, not written past the buffer.
  std::snprintf(buffer, sizeof buffer, format, value * prefix.factor, prefix.prefix.c_str());
  return buffer;
}

// The sums of one evaluation over the points below ten times the corner.
struct Evaluation {
  bool parallel = false;
  double resistanceSum = 0;
  std::size_t resistanceCount = 0;
  double reactiveSum = 0;  // capacitance (parallel) or inductance (series)
  std::size_t reactiveCount = 0;
  bool underflow = false;

  double resistance() const {
    // NaN marks an average without points. Comparisons with it are false, so a limit check would
    // pass silently; callers look at the count first.
    return resistanceCount == 0 ? std::numeric_limits<double>::quiet_NaN()
                                : resistanceSum / static_cast<double>(resistanceCount);
  }
  double reactive() const {
    return reactiveCount == 0 ? std::numeric_limits<double>::quiet_NaN()
                              : reactiveSum / static_cast<double>(reactiveCount);
  }
};

// Points below the corner frequency feed the resistance, those from the corner up to ten times the
// corner feed the reactive part. The frequencies must ascend, because the loop ends at the first
// one beyond that span.
Evaluation evaluate(const MeasuredTrace& trace, double r) {
  Evaluation e;
  e.parallel = r > kParallelAbove;
  // The corner is where 10 pF has the same impedance as r, but at least 2 kHz. For 1 megohm it is
  // about 15.9 kHz, so capacitance is taken from there to 159 kHz.
  const double corner = e.parallel ? std::max(kSeriesCorner, 1.0 / (kTwoPi * r * kMaxValidatedCapacitance))
                                   : kSeriesCorner;
  const std::size_t n = std::min({trace.frequency.size(), trace.realZ.size(), trace.imagZ.size()});
  for (std::size_t j = 0; j < n && trace.frequency[j] < 10.0 * corner; ++j) {
    const double f = trace.frequency[j];
    const double x = trace.realZ[j];
    const double y = trace.imagZ[j];
    const double magnitude2 = x * x + y * y;
    if (f < corner) {
      // For parallel targets below about 159 kilohm the corner lies above 100 kHz. Points between
      // 100 kHz and the corner then count for neither average.
      if (f >= kResistanceBelow) {
        continue;
      }
      if (!e.parallel) {
        e.resistanceSum += x;
        ++e.resistanceCount;
        continue;
      }
      // The parallel resistance is |Z|^2 / |Re Z|: for 3 - 4i ohm it is 25 / 3, about 8.33 ohm. A
      // real part near zero would make it explode, so such points are left out.
      if (std::fabs(x) >= 1e-12) {
        e.resistanceSum += magnitude2 / std::fabs(x);
        ++e.resistanceCount;
      }
      // Points beyond the end of the flag list count as having no flags. Series targets do not get
      // this far, so underflow is noted for parallel ones only.
      const auto flags = j < trace.flags.size() ? static_cast<std::uint32_t>(trace.flags[j]) : 0u;
      e.underflow = e.underflow || (flags & kUnderflowFlags) != 0;
    } else if (e.parallel && y < 0) {
      // Only points with the sign of a capacitor enter the capacitance, and in the branch below
      // only those with the sign of an inductor enter the inductance. The count can therefore stay
      // zero although points lie in the span.
      e.reactiveSum += -y / (magnitude2 * kTwoPi * f);
      ++e.reactiveCount;
    } else if (!e.parallel && y > 0) {
      e.reactiveSum += y / (kTwoPi * f);
      ++e.reactiveCount;
    }
  }
  return e;
}

std::string describe(const ValidationContext& context, const Evaluation& e, double r,
                     bool twoTerminal) {
  std::string text = context.mode == impedance_mode::internal
                         ? std::string(twoTerminal ? "2T" : "4T") + " measurement "
                         : "Measurement ";
  const char* name = e.parallel ? "Rp" : "Rs";
  // The inserted names and the ohm entity hold no percent sign, so the assembled format keeps
  // exactly the two conversions that formatWithPrefix fills.
  text += e.resistanceCount > 0
              ? formatWithPrefix((std::string(name) + " = %0.2f %s" + kOhm + ", ").c_str(), e.resistance(), kOhm)
              : std::string(name) + " = NaN ";
  text += formatWithPrefix((std::string("(target %0.0f %s") + kOhm + "), ").c_str(), r, kOhm);
  const char* reactiveName = e.parallel ? "Cp" : "Ls";
  const char* unit = e.parallel ? "F" : "H";
  text += e.reactiveCount > 0
              ? formatWithPrefix((std::string(reactiveName) + " = %0.3f %s" + unit).c_str(), e.reactive(), unit)
              : std::string(reactiveName) + " = NaN";
  if (context.mode == impedance_mode::internal) {
    text += formatWithPrefix(", (%0.2f%sA", context.currentRange, "A") +
            formatWithPrefix(" / %0.2f%sV).", context.voltageRange, "V");
  }
  return text;
}

// Needs at least one resistance point, as the limits cannot catch a NaN average.
void checkResistance(const ValidationContext& context, const Evaluation& e, double r,
                     bool twoTerminal) {
  if (e.underflow) {
    BOOST_THROW_EXCEPTION(Exception(
        "Detected a voltage underflow indicating an open terminal on the DUT.Often observed if a "
        "4T carrier is used for open calibration by mistake."));
  }
  // An internal two-terminal measurement is expected to read 100 ohm more than the target, so this
  // is added before comparing.
  const double t = twoTerminal && context.mode == impedance_mode::internal ? kTwoTerminalSeries : 0.0;
  const double h = e.resistance();
  // Load steps must lie within 5 percent on both sides. A 1000 ohm target accepts 950 to 1050 ohm,
  // or 1045 to 1155 ohm for an internal two-terminal measurement.
  if (context.mode == impedance_mode::threeLoads || context.step == 2 || context.step == 3) {
    if (h > kHigh * (t + r) || h < kLow * (t + r)) {
      BOOST_THROW_EXCEPTION(Exception(std::string("Measurement value out of tolerance. ") +
                                      (r < 1000.0 ? "Try to use a calibration resistor > 1k&#8486;." : "")));
    }
  } else if (r > kOpenTarget) {
    // A target above 1 megohm has a lower limit only; however large the reading, it passes.
    if (h < kOpenThreshold) {
      BOOST_THROW_EXCEPTION(Exception("Too small measurement value during calibration."));
    }
  } else if (h > kHigh * (t + kShortLimit)) {
    // The remaining targets have an upper limit only, which does not depend on r: 10.5 ohm, or
    // 115.5 ohm with the two-terminal addition.
    BOOST_THROW_EXCEPTION(Exception("Too big measurement value during calibration."));
  }
}

// A user compensation's open that looks like the bare fixture is not worth applying.
void checkOpen(const Evaluation& e, MessageList& messages, std::uint32_t& calibrationMode) {
  if (e.reactiveCount == 0) {
    logging::LogRecord(logging::warning) << "Could not validate Open measurement as no Cp data available";
    return;
  }
  if (e.reactive() >= kSmallOpenCapacitance) {
    return;
  }
  messages.add(1, formatWithPrefix("Will ignore Open of User Compensation as Cp = %0.3f %sF is small.",
                                   e.reactive(), "F"));
  logging::LogRecord(logging::warning)
      << "Ignore Open of User Compensation as parasitics don't differ from pure device parasitics.";
  // Takes the open, bit value 2, out of the mode: 3 becomes 1, 6 becomes 4 and 7 becomes 5. Other
  // modes stay as they are.
  switch (calibrationMode) {
    case 3:
      calibrationMode = 1;
      break;
    case 6:
      calibrationMode = 4;
      break;
    case 7:
      calibrationMode = 5;
      break;
    default:
      break;
  }
}

}  // namespace

void validateTrace(const ValidationContext& context, const MeasuredTrace& trace, ValuePair target,
                   bool twoTerminal, bool validation, MessageList& messages,
                   std::uint32_t& calibrationMode) {
  const auto [r, c] = target;
  // A target of 10 pF or more is neither reported nor checked.
  if (c >= kMaxValidatedCapacitance) {
    return;
  }
  const Evaluation e = evaluate(trace, r);
  // Reported before the checks, so the user sees the measured values even if a check throws.
  report(messages, 0, describe(context, e, r, twoTerminal));
  if (!validation) {
    return;
  }
  if (e.resistanceCount > 0) {
    checkResistance(context, e, r, twoTerminal);
  }
  // An open that is the whole compensation is exempt, since dropping it would leave nothing. This
  // runs after the resistance check, so a rejected trace does not alter the mode.
  if (context.step == 1 && (context.mode & impedance_mode::openStandard) != 0 &&
      context.mode != impedance_mode::openStandard) {
    checkOpen(e, messages, calibrationMode);
  }
}

bool checkCompensationLoads(const LoadSettings& settings, MessageList& messages) {
  const bool threeLoads = settings.mode == impedance_mode::threeLoads;
  if (!threeLoads && !settings.highImpedanceLoad) {
    return true;
  }
  if (settings.highImpedanceLoad && !threeLoads &&
      (settings.mode & impedance_mode::loadStandard) != 0 && !settings.currentInputIsAux) {
    // In this case only the fourth load matters. The limit lies 2 percent under the 100k of the
    // message, so a resistor entered as 98.5k is accepted.
    if (settings.loads[3].first >= 98000.0) {
      return true;
    }
    report(messages, 0, "Second load is too small. Please use a resistor >= 100k&#8486; for second load.");
    return false;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    // One capacitance above 100 pF among the first three loads skips all the resistance checks
    // below.
    if (settings.loads[k].second > 1e-10) {
      return true;
    }
  }
  bool ok = true;
  // Notes the problem and lets the checks go on, so one call can report several.
  const auto fail = [&](const std::string& text) {
    report(messages, 0, text);
    ok = false;
  };
  for (std::size_t k = 0; k < 3; ++k) {
    const double r = settings.loads[k].first;
    const std::string name = "Load R" + std::to_string(k + 1);
    if (r < 0.1) {
      fail(name + " is too close to the Short. Please set it above 100m&#8486;.");
    } else if (r > 1e8) {
      fail(name + " is too close to the Open. Please set it below 100M&#8486;.");
    }
  }
  const double r1 = settings.loads[0].first;
  const double r2 = settings.loads[1].first;
  const double r3 = settings.loads[2].first;
  // Values are close if they differ by less than a factor of ten. 1000 and 100 ohm give exactly 10
  // and pass, while 1000 and 200 ohm give 5 and fail.
  const auto close = [](double a, double b) { return a / b > 0.1 && a / b < 10.0; };
  // A zero R2 would be a divisor here; it has already been reported by the loop above. The test of
  // R3 below serves the same purpose.
  if (r2 > 0 && close(r1, r2)) {
    fail("Load values R1 and R2 are too close to each other.");
  }
  if (r3 > 0) {
    if (close(r1, r3)) {
      fail("Load values R1 and R3 are too close to each other.");
    }
    if (close(r2, r3)) {
      fail("Load values R2 and R3 are too close to each other.");
    }
  }
  return ok;
}

}  // namespace qvn
