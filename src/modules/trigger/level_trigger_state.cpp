/*
 * Decides sample by sample whether a signal crosses the trigger level or ends a pulse of fitting
 * width. A sample passes the lowpass, or skips it in the unfiltered variant, and is reduced to its
 * distance from the level; the edge or pulse step then weighs that distance against the previous
 * one and the hysteresis state. That state persists between calls, so samples must arrive in time
 * order.
 */
#include "foundation/time/time_utils.hpp"
#include "modules/trigger/trigger_evaluators.hpp"

namespace qvn {
namespace {

// The grid mode whose frames keep the sample times exactly.
constexpr std::int32_t kExactGridMode = 4;

}  // namespace

LevelTriggerState::LevelTriggerState(double timeBase, const TriggerSettings* settings)
    : qvTrigger(timeBase, settings),
      lowpass_(timeBase, &settings->bandwidth),
      interpolate_(settings->gridMode != kExactGridMode) {}

bool LevelTriggerState::step(std::uint64_t t, double v, StampSource stamps, TriggerShape shape,
                             TriggerBaseline baseline) {
  if (!lowpass_.filter(v, t, stamps)) {
    return false;
  }
  const double y = lowpass_.output();
  if (lowpass_.outputCounter() == 0) {
    keepLowpassSample(t, y);
  }
  // A tracked baseline triggers on the deviation from the lowpass output: v = 1.5 with y = 1.2
  // gives 0.3 to compare with the level.
  return crossing(t, baseline == TriggerBaseline::tracked ? v - y : y, shape);
}

bool LevelTriggerState::stepUnfiltered(std::uint64_t t, double v, TriggerShape shape) {
  return crossing(t, v, shape);
}

bool LevelTriggerState::crossing(std::uint64_t t, double s, TriggerShape shape) {
  if (settings().findLevel) {
    findLevelStep(t, s);
    return false;
  }
  if (pretriggerPending(t)) {
    return false;
  }
  const double d = s - settings().level;
  const bool fired = shape == TriggerShape::edge ? edgeStep(t, d) : pulseStep(t, d);
  // Stored only after the step, which still needs the previous sample. Samples that return earlier
  // leave this history untouched.
  prevDiff_ = d;
  havePrev_ = true;
  prevTime_ = t;
  return fired;
}

// Between the two thresholds the side is undecided, so the trigger stays unarmed until a sample
// lies clearly on one side.
void LevelTriggerState::armFrom(double d) {
  if (d <= settings().hysteresisLow) {
    armed_ = true;
    above_ = false;
  } else if (d >= settings().hysteresisHigh) {
    armed_ = true;
    above_ = true;
  }
}

bool LevelTriggerState::acquireAt(std::uint64_t t, double d) {
  if (!tryAcquire(t)) {
    return false;
  }
  if (interpolate_ && d != prevDiff_) {
    // The level crossing between the previous sample and this one.
    const double back = static_cast<double>(t - prevTime_) * prevDiff_ / (d - prevDiff_);
    setLastTriggerTime(prevTime_ - static_cast<std::uint64_t>(truncateToInt64(back)));
  }
  return true;
}

// Firing needs a sign change, but above_ flips only at a threshold. With thresholds -1 and 0, the
// distances -1.5, 0.5, -0.5, 0.5 give one rising edge: -0.5 does not reach -1, so above_ stays
// set.
bool LevelTriggerState::edgeStep(std::uint64_t t, double d) {
  const TriggerSettings& s = settings();
  bool fired = false;
  if (d > 0 && !above_) {
    if (havePrev_ && prevDiff_ <= 0 && armed_ && (s.edge & kRisingEdge) != 0) {
      fired = acquireAt(t, d);
    }
    if (d >= s.hysteresisHigh) {
      armed_ = true;
      above_ = true;
    }
  } else if (d < 0 && above_) {
    if (havePrev_ && prevDiff_ >= 0 && armed_ && (s.edge & kFallingEdge) != 0) {
      fired = acquireAt(t, d);
    }
    if (d <= s.hysteresisLow) {
      armed_ = true;
      above_ = false;
    }
  } else if (!armed_) {
    armFrom(d);
  }
  return fired;
}

// In seconds: bounds truncated to ticks move a width that equals a bound
// across it.
bool LevelTriggerState::pulseWidthFits(std::uint64_t t) const {
  const double width = static_cast<double>(t - pulseStart_) * timeBase();
  // The lower bound is exclusive and the upper one inclusive.
  return width > settings().pulseMin && width <= settings().pulseMax;
}

// A pulse is judged at its end, so the rising flag selects positive pulses, seen on the way down.
// The width is tested before pulseStart_ moves on to the next pulse.
bool LevelTriggerState::pulseStep(std::uint64_t t, double d) {
  const TriggerSettings& s = settings();
  bool fired = false;
  if (d > 0 && !above_) {
    // The end of a negative pulse.
    if (havePrev_ && prevDiff_ <= 0 && armed_ && (s.edge & kFallingEdge) != 0 &&
        pulseWidthFits(t)) {
      fired = acquireAt(t, d);
    }
    if (d >= s.hysteresisHigh) {
      pulseStart_ = t;
      armed_ = true;
      above_ = true;
    }
  } else if (d < 0 && above_) {
    // The end of a positive pulse.
    if (havePrev_ && prevDiff_ >= 0 && armed_ && (s.edge & kRisingEdge) != 0 &&
        pulseWidthFits(t)) {
      fired = acquireAt(t, d);
    }
    if (d <= s.hysteresisLow) {
      pulseStart_ = t;
      armed_ = true;
      above_ = false;
    }
  } else if (!armed_) {
    armFrom(d);
  }
  return fired;
}

}  // namespace qvn
