#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "modules/trigger/trigger_settings.hpp"
#include "nodedata/qv_data_chunk.hpp"
#include "nodedata/sample_records.hpp"
#include "nodedata/scalar_records.hpp"
#include "qvn/qv_types.h"

namespace qvn {

// One acquired trigger in the module's trigger queue.
struct TriggerQueueEntry {
  std::uint64_t timestamp = 0;
  // The sample's trigger bits for demodulator, impedance, counter and
  // trigger stream samples; 0 for the others.
  std::uint32_t trigger = 0;
};

using TriggerQueue = std::deque<TriggerQueueEntry>;

// The software trigger evaluator of one trigger source path, and the
// evaluator of every other path, which does nothing. The evaluators of
// trigger_evaluators.hpp override evaluate(). An evaluator keeps its state
// between events, so edges, pulses and counts that span events are found; it
// reads its TriggerSettings at every sample and runs only on its module's
// thread.
class qvTrigger {
 public:
  // `timeBase`: seconds per time stamp tick of the source's device.
  // `settings` is the module's and must outlive the evaluator.
  qvTrigger(double timeBase, const TriggerSettings* settings);
  virtual ~qvTrigger();
  qvTrigger(const qvTrigger&) = delete;
  qvTrigger& operator=(const qvTrigger&) = delete;

  // Evaluates the event's samples in order and appends acquired triggers to
  // `queue`, within `maxTriggers` unless the settings are endless.
  // `untimedTimestamp` stamps every value of an event whose values carry no
  // time stamp. Throws QVAPIException for a signal index the samples do not
  // serve, for a value type the evaluator does not read and for a count that
  // does not fit the event; the samples before keep their effect.
  virtual void evaluate(const QVEvent& event, TriggerQueue& queue, std::uint64_t maxTriggers,
                        std::uint64_t untimedTimestamp);

  // True when the settings ask for a level and a proposal is ready; the
  // proposal is then taken and a new window begins.
  bool takeFoundLevel();
  double foundLevel() const { return foundLevel_; }
  double foundHysteresis() const { return foundHysteresis_; }

  // Moves the buffered (time stamp, filtered value) pairs of the trigger
  // signal's low-pass to the end of the chunk. The level-based evaluators
  // buffer one pair per output period of their filter (about eight per
  // period of the bandwidth; every sample while the filter is off), from the
  // filter's settling on.
  void takeLowpassSamples(qvDataChunk<CoreDouble>& chunk);
  void dropLowpassSamples() { lowpassSamples_.clear(); }

  // The value of the settings' signal index; QVAPIException for an index the
  // sample type does not serve.
  double getDemodSampleValue(const CoreDemodSample& sample) const;
  double getImpedanceSampleValue(const CoreImpedanceSample& sample) const;
  double getAuxInSampleValue(const CoreAuxInSample& sample) const;

 protected:
  const TriggerSettings& settings() const { return *settings_; }
  double timeBase() const { return timeBase_; }

  // The hold-off rules: the first trigger always passes; later ones after
  // holdoffCount refused ones and more than holdoffTime after the last.
  bool holdoffElapsed(std::uint64_t t) const;
  // Acquires a trigger at `t` when the hold-off has elapsed, else counts a
  // refused one; true when acquired.
  bool tryAcquire(std::uint64_t t);
  void setLastTriggerTime(std::uint64_t t) { lastTriggerTime_ = t; }
  std::uint64_t lastTriggerTime() const { return lastTriggerTime_; }
  // True while the history a negative delay needs has not yet passed since
  // the first sample evaluated.
  bool pretriggerPending(std::uint64_t t);
  // True when a trigger at `t` would need, under the delay in force, history
  // from before the first sample evaluated.
  bool beforeHistory(std::uint64_t t) const;
  // One sample of the level and hysteresis proposal.
  void findLevelStep(std::uint64_t t, double s);
  // The first steps for evaluators without a level: while a level is
  // requested they propose zero level and hysteresis. True: skip the sample.
  bool skipsUnleveledSample(std::uint64_t t);
  // Appends the trigger acquired last; true when the queue has reached
  // `maxTriggers` and the settings are not endless.
  bool queueTrigger(TriggerQueue& queue, std::uint64_t maxTriggers, std::uint32_t word) const;
  // Buffers the low-pass output (t, y) for takeLowpassSamples.
  void keepLowpassSample(std::uint64_t t, double y) { lowpassSamples_.emplace_back(t, y); }

 private:
  bool hasTriggered_ = false;
  std::uint64_t skippedCount_ = 0;
  std::uint64_t lastTriggerTime_ = 0;
  bool levelFound_ = false;
  bool pretriggerActive_ = true;
  bool pretriggerFirst_ = true;
  std::uint64_t firstSample_ = 0;
  double levelMin_ = 0.0;
  double levelMax_ = 0.0;
  double foundLevel_ = 0.0;
  double foundHysteresis_ = 0.0;
  std::uint64_t levelWindowStart_ = 0;
  std::int64_t levelWindowTicks_ = 0;
  std::uint64_t levelSampleCount_ = 0;
  std::vector<CoreDouble> lowpassSamples_;
  double timeBase_;
  const TriggerSettings* settings_;
};

}  // namespace qvn
