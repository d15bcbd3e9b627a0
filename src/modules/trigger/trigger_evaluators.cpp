/*
 * Turns the samples of an event into triggers for the level, change, digital, hardware and event
 * count evaluators. forEachSample checks the value type and the count, builds each record and
 * hands it with its time to the evaluator's step, which can end the event by returning false.
 * EventSamples adapts each sample type, so one evaluator body serves several. The previous value
 * or word is kept in the evaluator, so an edge between the last sample of one event and the first
 * of the next is found.
 */
#include "modules/trigger/trigger_evaluators.hpp"

#include <string>

#include "foundation/exception.hpp"
#include "nodedata/event_path.hpp"

namespace qvn {
namespace {

// How an evaluator reads the samples of its value types: the record, its
// time, the value fed to a level trigger, and the trigger word queued.
template <class Sample>
struct EventSamples;

// Serves a pair of value types that share one record class: bare values without a time stamp, and
// the same values with one.
template <class Record, std::uint32_t untimedCode, std::uint32_t timedCode, class Untimed,
          class Timed>
struct PlainValues {
  static bool reads(std::uint32_t type) { return type == untimedCode || type == timedCode; }
  // Any code but the untimed one gets the timed size, so reads must have accepted the type first.
  static std::size_t elementSize(std::uint32_t type) {
    return type == untimedCode ? sizeof(Untimed) : sizeof(Timed);
  }
  // All values of an untimed event get the same time: four values with untimedTimestamp 500 are
  // all evaluated at 500.
  static std::uint64_t time(const QVEvent& event, const Record& r, std::uint64_t untimed) {
    return event.valueType == untimedCode ? untimed : r.timestamp;
  }
  // Tells the level trigger whether times belong to single samples or to the whole event, since
  // equal times then do not mean that no time passed between the values.
  static StampSource stamps(const QVEvent& event) {
    return event.valueType == untimedCode ? StampSource::event : StampSource::sample;
  }
  // Integers are compared as doubles, which hold them exactly up to 2^53 in magnitude.
  static double value(const qvTrigger&, const Record& r) { return static_cast<double>(r.value); }
  static std::uint32_t word(const Record&) { return 0; }
};

template <>
struct EventSamples<double>
    : PlainValues<CoreDouble, QV_VALUE_TYPE_DOUBLE_DATA, QV_VALUE_TYPE_DOUBLE_DATA_TS, double,
                  QVDoubleDataTS> {
  using Record = CoreDouble;
};

template <>
struct EventSamples<std::int64_t>
    : PlainValues<CoreInteger, QV_VALUE_TYPE_INTEGER_DATA, QV_VALUE_TYPE_INTEGER_DATA_TS,
                  std::int64_t, QVIntegerDataTS> {
  using Record = CoreInteger;
};

// The common part for value types whose samples all carry a time stamp. Each specialization adds
// only what its record can offer: value for level triggers, bits for digital ones, hardware for
// hardware ones. Instantiating an evaluator whose accessor is absent fails to compile.
template <class Sample, std::uint32_t code, class Element>
struct StampedSamples {
  using Record = Sample;
  static bool reads(std::uint32_t type) { return type == code; }
  static std::size_t elementSize(std::uint32_t) { return sizeof(Element); }
  static std::uint64_t time(const QVEvent&, const Record& r, std::uint64_t) { return r.timestamp; }
  static StampSource stamps(const QVEvent&) { return StampSource::sample; }
};

template <>
struct EventSamples<CoreDemodSample>
    : StampedSamples<CoreDemodSample, QV_VALUE_TYPE_DEMOD_SAMPLE, QVDemodSample> {
  // The index is read for each sample, so one that the record does not serve throws in the middle
  // of an event, after the earlier samples took effect.
  static double value(const qvTrigger& trigger, const Record& r) {
    return trigger.getDemodSampleValue(r);
  }
  static std::uint32_t bits(const Record& r) { return r.dio; }
  static std::uint32_t hardware(const Record& r) { return r.trigger; }
  static std::uint32_t word(const Record& r) { return r.trigger; }
};

template <>
struct EventSamples<CoreImpedanceSample>
    : StampedSamples<CoreImpedanceSample, QV_VALUE_TYPE_IMPEDANCE_SAMPLE, QVImpedanceSample> {
  static double value(const qvTrigger& trigger, const Record& r) {
    return trigger.getImpedanceSampleValue(r);
  }
  // Impedance records feed their flags to the digital trigger, where demodulator records feed dio.
  static std::uint32_t bits(const Record& r) { return r.flags; }
  static std::uint32_t hardware(const Record& r) { return r.trigger; }
  static std::uint32_t word(const Record& r) { return r.trigger; }
};

template <>
struct EventSamples<CoreAuxInSample>
    : StampedSamples<CoreAuxInSample, QV_VALUE_TYPE_AUXIN_SAMPLE, QVAuxInSample> {
  static double value(const qvTrigger& trigger, const Record& r) {
    return trigger.getAuxInSampleValue(r);
  }
  static std::uint32_t word(const Record&) { return 0; }
};

template <>
struct EventSamples<CoreDioSample>
    : StampedSamples<CoreDioSample, QV_VALUE_TYPE_DIO_SAMPLE, QVDIOSample> {
  static std::uint32_t bits(const Record& r) { return r.dio; }
  static std::uint32_t word(const Record&) { return 0; }
};

template <>
struct EventSamples<CoreCounterSample>
    : StampedSamples<CoreCounterSample, QV_VALUE_TYPE_CNT_SAMPLE, QVCounterSample> {
  static std::uint32_t hardware(const Record& r) { return r.trigger; }
  static std::uint32_t word(const Record& r) { return r.trigger; }
};

template <>
struct EventSamples<CoreTriggerSample>
    : StampedSamples<CoreTriggerSample, QV_VALUE_TYPE_TRIG_SAMPLE, QVTriggerSample> {
  static std::uint32_t hardware(const Record& r) { return r.trigger; }
  static std::uint32_t word(const Record& r) { return r.trigger; }
};

[[noreturn]] void refuseValueType(const QVEvent& event) {
  BOOST_THROW_EXCEPTION(QVAPIException("The trigger evaluator of '" + eventPath(event) +
                                       "' cannot read events of value type '" +
                                       std::to_string(event.valueType) + "'."));
}

// Calls step(record, time) for the event's samples in order until it returns
// false.
template <class Sample, class Step>
void forEachSample(const QVEvent& event, std::uint64_t untimedTimestamp, Step step) {
  using Samples = EventSamples<Sample>;
  // Must come before elementSize and the record constructor, which rely on the value type being
  // one of the expected ones.
  if (!Samples::reads(event.valueType)) {
    refuseValueType(event);
  }
  // Checks the count against the element size before the loop reads a record.
  requireEventCount(event, Samples::elementSize(event.valueType));
  for (std::uint32_t i = 0; i < event.count; ++i) {
    const typename Samples::Record record(event, i);
    // Samples after a stop are not evaluated and leave no mark on the evaluator's state; the next
    // event is compared with the last sample that was.
    if (!step(record, Samples::time(event, record, untimedTimestamp))) {
      return;
    }
  }
}

}  // namespace

template <class Sample, TriggerShape shape, TriggerBaseline baseline>
void qvLevelTrigger<Sample, shape, baseline>::evaluate(const QVEvent& event, TriggerQueue& queue,
                                                       std::uint64_t maxTriggers,
                                                       std::uint64_t untimedTimestamp) {
  using Samples = EventSamples<Sample>;
  const StampSource stamps = Samples::stamps(event);
  forEachSample<Sample>(event, untimedTimestamp, [&](const auto& record, std::uint64_t t) {
    // step comes before the queue test, and the lambda always returns true, so every sample
    // updates the level trigger's state even when nothing more can be queued.
    if (step(t, Samples::value(*this, record), stamps, shape, baseline) &&
        (settings().endless || queue.size() <= maxTriggers)) {
      // Queues the stored trigger time instead of t, since a derived evaluator can move it with
      // setLastTriggerTime.
      queue.push_back({lastTriggerTime(), Samples::word(record)});
    }
    return true;
  });
}

template <class Sample>
void qvChangeTrigger<Sample>::evaluate(const QVEvent& event, TriggerQueue& queue,
                                       std::uint64_t maxTriggers,
                                       std::uint64_t untimedTimestamp) {
  using Samples = EventSamples<Sample>;
  forEachSample<Sample>(event, untimedTimestamp, [&](const auto& record, std::uint64_t t) {
    // A skipped sample does not become the previous value. After a wait at the start, the first
    // sample let through serves only as the reference.
    if (skipsUnleveledSample(t)) {
      return true;
    }
    const double v = Samples::value(*this, record);
    const std::uint64_t edge = settings().edge;
    // With both edges set, the values 5, 5, 7, 6 give candidates at 7 and at 6; an equal value
    // gives none.
    const bool changed = havePrev_ && ((v > prevValue_ && (edge & kRisingEdge) != 0) ||
                                       (v < prevValue_ && (edge & kFallingEdge) != 0));
    // Updated whether or not a trigger follows, so a change refused by the hold-off is not
    // reported again by the next equal value.
    prevValue_ = v;
    havePrev_ = true;
    // The short circuit matters: tryAcquire counts refusals and so must see only real changes, and
    // queueTrigger may run only after an acquisition. The event ends when queueTrigger reports a
    // full queue.
    return !(changed && tryAcquire(t) && queueTrigger(queue, maxTriggers, 0));
  });
}

template <class Sample>
void qvDigitalTrigger<Sample>::evaluate(const QVEvent& event, TriggerQueue& queue,
                                        std::uint64_t maxTriggers,
                                        std::uint64_t untimedTimestamp) {
  using Samples = EventSamples<Sample>;
  forEachSample<Sample>(event, untimedTimestamp, [&](const auto& record, std::uint64_t t) {
    if (skipsUnleveledSample(t)) {
      return true;
    }
    const std::uint32_t w = Samples::bits(record);
    const std::uint32_t mask = settings().bitmask;
    // Masked as well, or a bit set outside the mask could never be matched. Mask 0110 with bits
    // 1010 gives target 0010: a word going from 0000 to 0011 is a rising match, and from there to
    // 0111 a falling one.
    const std::uint32_t target = static_cast<std::uint32_t>(settings().bits) & mask;
    const std::uint64_t edge = settings().edge;
    const bool rising = (edge & kRisingEdge) != 0 && (w & mask) == target &&
                        (prevBits_ & mask) != target;
    const bool falling = (edge & kFallingEdge) != 0 && (w & mask) != target &&
                         (prevBits_ & mask) == target;
    // A mask of 0 makes each word equal to the target, so neither edge occurs.
    const bool matched = havePrev_ && (rising || falling);
    // Kept unmasked, so that a mask or target changed between two samples applies to both words.
    prevBits_ = w;
    havePrev_ = true;
    return !(matched && tryAcquire(t) && queueTrigger(queue, maxTriggers, Samples::word(record)));
  });
}

template <class Sample>
void qvHWTrigger<Sample>::evaluate(const QVEvent& event, TriggerQueue& queue,
                                   std::uint64_t maxTriggers, std::uint64_t untimedTimestamp) {
  using Samples = EventSamples<Sample>;
  forEachSample<Sample>(event, untimedTimestamp, [&](const auto& record, std::uint64_t t) {
    if (skipsUnleveledSample(t)) {
      return true;
    }
    const std::uint32_t w = Samples::hardware(record);
    const auto mask = static_cast<std::uint32_t>(settings().hwTriggerMask);
    const std::uint32_t e = w & mask;
    const std::uint64_t edge = settings().edge;
    // Rising means that the last missing mask bit has come, falling that the first has gone. With
    // mask 11, 01 to 11 rises, 11 to 10 falls, and 01 to 10 is neither.
    const bool rising = (edge & kRisingEdge) != 0 && e == mask && prevMasked_ != mask;
    const bool falling = (edge & kFallingEdge) != 0 && e != mask && prevMasked_ == mask;
    const bool matched = havePrev_ && (rising || falling);
    prevMasked_ = e;
    havePrev_ = true;
    // The whole word, so that the module sees every bit that was set.
    return !(matched && tryAcquire(t) && queueTrigger(queue, maxTriggers, w));
  });
}

void qvEventCountTrigger::evaluate(const QVEvent& event, TriggerQueue& queue,
                                   std::uint64_t maxTriggers, std::uint64_t untimedTimestamp) {
  forEachSample<CoreCounterSample>(
      event, untimedTimestamp, [&](const CoreCounterSample& record, std::uint64_t t) {
        if (skipsUnleveledSample(t)) {
          return true;
        }
        const std::uint64_t mode = settings().eventCountMode;
        // For counter values 7, 7, 9, mode 1 makes every sample a candidate and mode 2 only the 9,
        // once although the counter rose by two. Any other mode counts nothing.
        const bool counted =
            mode == 1 || (mode == 2 && havePrev_ && record.counter > prevCounter_);
        // Stored in every mode, so a switch to mode 2 has a previous value at hand. After the
        // counter drops, the next rise is measured from the lower value.
        prevCounter_ = record.counter;
        havePrev_ = true;
        return !(counted && tryAcquire(t) && queueTrigger(queue, maxTriggers, record.trigger));
      });
}

// The evaluate templates are defined in this source file, so each combination used elsewhere has
// to be instantiated here. Plain values need only the absolute edge form, the one level trigger
// that valueTriggers offers.
template class qvLevelTrigger<double, TriggerShape::edge, TriggerBaseline::absolute>;
template class qvLevelTrigger<std::int64_t, TriggerShape::edge, TriggerBaseline::absolute>;
// Covers both shapes with both baselines, matching the four level-based makers that the choice
// table holds for these sample types.
#define QVN_LEVEL_TRIGGERS(Sample)                                                \
  template class qvLevelTrigger<Sample, TriggerShape::edge, TriggerBaseline::absolute>; \
  template class qvLevelTrigger<Sample, TriggerShape::edge, TriggerBaseline::tracked>;  \
  template class qvLevelTrigger<Sample, TriggerShape::pulse, TriggerBaseline::absolute>; \
  template class qvLevelTrigger<Sample, TriggerShape::pulse, TriggerBaseline::tracked>;
QVN_LEVEL_TRIGGERS(CoreDemodSample)
QVN_LEVEL_TRIGGERS(CoreAuxInSample)
QVN_LEVEL_TRIGGERS(CoreImpedanceSample)
#undef QVN_LEVEL_TRIGGERS
template class qvChangeTrigger<double>;
template class qvChangeTrigger<std::int64_t>;
// One instantiation for each sample type whose EventSamples has bits; the hardware triggers below
// likewise follow those that have hardware.
template class qvDigitalTrigger<CoreDemodSample>;
template class qvDigitalTrigger<CoreDioSample>;
template class qvDigitalTrigger<CoreImpedanceSample>;
template class qvHWTrigger<CoreCounterSample>;
template class qvHWTrigger<CoreDemodSample>;
template class qvHWTrigger<CoreImpedanceSample>;
template class qvHWTrigger<CoreTriggerSample>;

}  // namespace qvn
