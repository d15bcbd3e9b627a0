#pragma once

#include <cstdint>

#include "modules/trigger/qv_trigger.hpp"
#include "modules/trigger/trigger_lowpass.hpp"
#include "nodedata/core_pwa_wave.hpp"
#include "nodedata/core_scope_wave.hpp"

// The evaluators, one class template per trigger family over the sample
// record of the event (double and std::int64_t for plain values). Each is
// built from the time base and the settings, reads only events of its own
// value types and overrides only evaluate(). makeTriggerEvaluator
// (trigger_choice.hpp) picks them.

namespace qvn {

enum class TriggerShape { edge, pulse };
// A tracked baseline triggers on the signal less its low-passed self.
enum class TriggerBaseline { absolute, tracked };

// The state that level crossings need: the edge (and pulse) state machine,
// the trigger signal's low-pass and the interpolation of trigger times.
class LevelTriggerState : public qvTrigger {
 protected:
  // Interpolation follows the grid mode at construction.
  LevelTriggerState(double timeBase, const TriggerSettings* settings);

  // One sample with time `t` (from `stamps`) and raw value `v`; true when a
  // trigger was acquired (at lastTriggerTime()).
  bool step(std::uint64_t t, double v, StampSource stamps, TriggerShape shape,
            TriggerBaseline baseline);
  // The same for samples that bypass the low-pass.
  bool stepUnfiltered(std::uint64_t t, double v, TriggerShape shape);

 private:
  bool crossing(std::uint64_t t, double s, TriggerShape shape);
  bool edgeStep(std::uint64_t t, double d);
  bool pulseStep(std::uint64_t t, double d);
  bool pulseWidthFits(std::uint64_t t) const;
  // Arms on the side the signal lies beyond its threshold.
  void armFrom(double d);
  bool acquireAt(std::uint64_t t, double d);

  TriggerLowpass lowpass_;
  bool interpolate_;
  bool havePrev_ = false;
  double prevDiff_ = 0.0;
  std::uint64_t prevTime_ = 0;
  bool armed_ = false;
  bool above_ = false;
  std::uint64_t pulseStart_ = 0;
};

// Level crossings (edge) or pulses between pulseMin and pulseMax (pulse), of
// the signal or of the signal less its tracked baseline.
template <class Sample, TriggerShape shape, TriggerBaseline baseline>
class qvLevelTrigger : public LevelTriggerState {
 public:
  qvLevelTrigger(double timeBase, const TriggerSettings* settings)
      : LevelTriggerState(timeBase, settings) {}
  void evaluate(const QVEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                std::uint64_t untimedTimestamp) override;
};

// Scope waves: the first channel of every wave of the event, unfiltered,
// timed from each wave's start.
template <>
class qvLevelTrigger<CoreScopeWave, TriggerShape::edge, TriggerBaseline::absolute>
    : public LevelTriggerState {
 public:
  qvLevelTrigger(double timeBase, const TriggerSettings* settings)
      : LevelTriggerState(timeBase, settings) {}
  void evaluate(const QVEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                std::uint64_t untimedTimestamp) override;
};

// PWA waves never trigger.
template <>
class qvLevelTrigger<CorePwaWave, TriggerShape::edge, TriggerBaseline::absolute>
    : public qvTrigger {
 public:
  using qvTrigger::qvTrigger;
};

template <class Sample>
using qvAnalogTrigger = qvLevelTrigger<Sample, TriggerShape::edge, TriggerBaseline::absolute>;
template <class Sample>
using qvTrackingEdgeTrigger = qvLevelTrigger<Sample, TriggerShape::edge, TriggerBaseline::tracked>;
template <class Sample>
using qvPulseTrigger = qvLevelTrigger<Sample, TriggerShape::pulse, TriggerBaseline::absolute>;
template <class Sample>
using qvTrackingPulseTrigger =
    qvLevelTrigger<Sample, TriggerShape::pulse, TriggerBaseline::tracked>;

// Any increase (rising edge) and/or decrease (falling edge) of a value.
template <class Sample>
class qvChangeTrigger : public qvTrigger {
 public:
  using qvTrigger::qvTrigger;
  void evaluate(const QVEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                std::uint64_t untimedTimestamp) override;

 private:
  bool havePrev_ = false;
  double prevValue_ = 0.0;
};

// The masked DIO word (the impedance flags) reaching or leaving `bits`.
template <class Sample>
class qvDigitalTrigger : public qvTrigger {
 public:
  using qvTrigger::qvTrigger;
  void evaluate(const QVEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                std::uint64_t untimedTimestamp) override;

 private:
  bool havePrev_ = false;
  std::uint32_t prevBits_ = 0;
};

// All bits of hwTriggerMask set in the sample's trigger word, or no longer.
template <class Sample>
class qvHWTrigger : public qvTrigger {
 public:
  using qvTrigger::qvTrigger;
  void evaluate(const QVEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                std::uint64_t untimedTimestamp) override;

 private:
  bool havePrev_ = false;
  std::uint32_t prevMasked_ = 0;
};

// Pulse counter samples: every sample (mode 1) or every increment (mode 2).
class qvEventCountTrigger : public qvTrigger {
 public:
  using qvTrigger::qvTrigger;
  void evaluate(const QVEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                std::uint64_t untimedTimestamp) override;

 private:
  bool havePrev_ = false;
  std::int32_t prevCounter_ = 0;
};

}  // namespace qvn
