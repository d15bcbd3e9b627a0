/*
 * Keeps the state and rules that the concrete evaluators share: hold-off, the wait for the history
 * a negative delay needs, the level proposal, and the choice of one signal from a record.
 * Evaluators without a level pass each sample through skipsUnleveledSample, look for their
 * condition, and on a match call tryAcquire and then queueTrigger. That order is required, because
 * queueTrigger queues the time tryAcquire has stored. Settings are read through the pointer on
 * use, so a changed value counts from the next sample.
 */
#include "modules/trigger/qv_trigger.hpp"

#include <algorithm>
#include <cmath>

#include "foundation/exception.hpp"
#include "foundation/time/time_utils.hpp"

namespace qvn {
namespace {

constexpr double kLevelWindowSeconds = 0.1;
constexpr double kOneEdgeHysteresisFraction = 0.1;
constexpr double kBothEdgesHysteresisFraction = 0.2;

}  // namespace

qvTrigger::qvTrigger(double timeBase, const TriggerSettings* settings)
    : timeBase_(timeBase), settings_(settings) {}

qvTrigger::~qvTrigger() = default;

void qvTrigger::evaluate(const QVEvent&, TriggerQueue&, std::uint64_t, std::uint64_t) {}

bool qvTrigger::takeFoundLevel() {
  if (!settings_->findLevel || !levelFound_) {
    return false;
  }
  // Both resets are needed: the flag stops the same proposal being taken twice, and the zero count
  // makes the next findLevelStep open a new window.
  levelFound_ = false;
  levelSampleCount_ = 0;
  return true;
}

void qvTrigger::takeLowpassSamples(qvDataChunk<CoreDouble>& chunk) {
  chunk.samples.insert(chunk.samples.end(), lowpassSamples_.begin(), lowpassSamples_.end());
  lowpassSamples_.clear();
}

double qvTrigger::getDemodSampleValue(const CoreDemodSample& sample) const {
  switch (settings_->signalIndex) {
    case 0:
      return sample.x;
    case 1:
      return sample.y;
    case 2:
      return sample.r();
    case 3:
      return sample.theta();
    case 4:
      return sample.frequency;
    case 5:
      return sample.phase;
    case 6:
      return sample.auxin0;
    case 7:
      return sample.auxin1;
    case 8:
      return static_cast<double>(sample.dio);
    default:
      BOOST_THROW_EXCEPTION(QVAPIException("Illegal source for demodulator trigger."));
  }
}

double qvTrigger::getImpedanceSampleValue(const CoreImpedanceSample& sample) const {
  switch (settings_->signalIndex) {
    case 0:
      return sample.z.real();
    case 1:
      return sample.z.imag();
    case 2:
      return std::sqrt(sample.z.real() * sample.z.real() + sample.z.imag() * sample.z.imag());
    case 3:
      return std::atan2(sample.z.imag(), sample.z.real());
    case 4:
      return sample.frequency;
    case 5:
      return sample.phase;
    case 6:
      return sample.param0;
    case 7:
      return sample.param1;
    default:
      BOOST_THROW_EXCEPTION(QVAPIException("Illegal source for impedance trigger."));
  }
}

double qvTrigger::getAuxInSampleValue(const CoreAuxInSample& sample) const {
  switch (settings_->signalIndex) {
    case 6:
      return sample.ch0;
    case 7:
      return sample.ch1;
    default:
      BOOST_THROW_EXCEPTION(QVAPIException("Illegal source for auxin trigger."));
  }
}

bool qvTrigger::holdoffElapsed(std::uint64_t t) const {
  if (!hasTriggered_) {
    return true;
  }
  // Triggers refused for time count as well. With holdoffCount 2, two must be refused before a
  // third can pass, and it must still lie more than holdoffTime after the last; a trigger at
  // exactly holdoffTime is refused.
  return skippedCount_ >= settings_->holdoffCount &&
         timestampDelta(lastTriggerTime_, t) > secondsToTicks(settings_->holdoffTime, timeBase_);
}

bool qvTrigger::tryAcquire(std::uint64_t t) {
  if (beforeHistory(t)) {
    // A delay made earlier after the wait ended: the frame would reach back
    // before the first sample, so the trigger is refused as the wait refuses.
    return false;
  }
  if (!holdoffElapsed(t)) {
    ++skippedCount_;
    return false;
  }
  hasTriggered_ = true;
  skippedCount_ = 0;
  lastTriggerTime_ = t;
  return true;
}

bool qvTrigger::beforeHistory(std::uint64_t t) const {
  if (pretriggerFirst_ || settings_->delay >= 0.0) {
    return false;
  }
  // With a delay of -0.5 s and 0.001 s per tick the history is 500 ticks. If the first sample came
  // at 1000, times up to and including 1500 are refused and 1501 is the first accepted.
  const auto history = static_cast<std::uint64_t>(secondsToTicks(-settings_->delay, timeBase_));
  return timestampDelta(firstSample_ + history, t) <= 0;
}

// The end of the wait follows the delay in force: a delay changed during it
// once kept the wait made for the old one, losing the triggers a shorter
// history already covers.
bool qvTrigger::pretriggerPending(std::uint64_t t) {
  if (!pretriggerActive_) {
    return false;
  }
  // Cleared before beforeHistory is asked, since that returns false while the flag is set and
  // would end the wait at the first sample.
  if (pretriggerFirst_) {
    pretriggerFirst_ = false;
    firstSample_ = t;
  }
  if (beforeHistory(t)) {
    return true;
  }
  pretriggerActive_ = false;
  return false;
}

bool qvTrigger::skipsUnleveledSample(std::uint64_t t) {
  // The proposal stays at zero because only findLevelStep writes the found values. The pretrigger
  // wait does not start during the request, so the first sample after it sets firstSample_.
  if (settings_->findLevel) {
    levelFound_ = true;
    return true;
  }
  return pretriggerPending(t);
}

bool qvTrigger::queueTrigger(TriggerQueue& queue, std::uint64_t maxTriggers,
                             std::uint32_t word) const {
  queue.push_back({lastTriggerTime_, word});
  return !settings_->endless && queue.size() >= maxTriggers;
}

void qvTrigger::findLevelStep(std::uint64_t t, double s) {
  if (levelSampleCount_ == 0) {
    levelWindowStart_ = t;
    levelMin_ = s;
    levelMax_ = s;
    levelWindowTicks_ = secondsToTicks(kLevelWindowSeconds, timeBase_);
    levelSampleCount_ = 1;
    return;
  }
  levelMin_ = std::min(levelMin_, s);
  levelMax_ = std::max(levelMax_, s);
  // Once the window has passed, each further sample recomputes the proposal from the extremes so
  // far, until takeFoundLevel resets the count.
  if (timestampDelta(levelWindowStart_, t) > levelWindowTicks_) {
    const std::uint64_t edge = settings_->edge;
    const bool oneEdge = edge == kRisingEdge || edge == kFallingEdge;
    foundHysteresis_ =
        (levelMax_ - levelMin_) * (oneEdge ? kOneEdgeHysteresisFraction : kBothEdgesHysteresisFraction);
    const std::uint64_t type = settings_->type;
    const bool tracking =
        type == trigger_type::analogTracking || type == trigger_type::pulseTracking;
    // A signal between -1 and 3 gives level 1 and hysteresis 0.4 for one edge or 0.8 otherwise;
    // the tracking types get level 0 with the same hysteresis.
    foundLevel_ = tracking ? 0.0 : (levelMax_ + levelMin_) * 0.5;
    levelFound_ = true;
  }
  ++levelSampleCount_;
}

}  // namespace qvn
