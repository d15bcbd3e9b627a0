/*
 * Builds each sample record from one element of an event: a constructor has detail::eventElement
 * fetch the C struct at the index and then carries the fields over by name. The assertions that
 * come first tie four of the records to the memory layout of their C structs, because those
 * records can also be filled by copying bytes, without any constructor running. Both ways have to
 * give the same record, so a change to a record's fields touches its assertion and its constructor
 * together.
 */
#include "nodedata/sample_records.hpp"

#include "nodedata/detail/event_element.hpp"

#include <cstddef>

namespace qvn {
namespace {

// These records are appended as copies of the event's bytes.
template <class Record, class Element>
constexpr bool sameSize = sizeof(Record) == sizeof(Element) && alignof(Record) >= alignof(Element);

// A member moved in CoreDemodSample alone stops the build here; without the check, byte copies
// would put values into the wrong fields with no error at run time.
static_assert(sameSize<CoreDemodSample, QVDemodSample> &&
              offsetof(CoreDemodSample, x) == offsetof(QVDemodSample, x) &&
              offsetof(CoreDemodSample, y) == offsetof(QVDemodSample, y) &&
              offsetof(CoreDemodSample, frequency) == offsetof(QVDemodSample, frequency) &&
              offsetof(CoreDemodSample, phase) == offsetof(QVDemodSample, phase) &&
              offsetof(CoreDemodSample, dio) == offsetof(QVDemodSample, dio) &&
              offsetof(CoreDemodSample, trigger) == offsetof(QVDemodSample, trigger) &&
              offsetof(CoreDemodSample, auxin0) == offsetof(QVDemodSample, auxin0) &&
              offsetof(CoreDemodSample, auxin1) == offsetof(QVDemodSample, auxin1));
static_assert(sameSize<CoreAuxInSample, QVAuxInSample> &&
              offsetof(CoreAuxInSample, ch0) == offsetof(QVAuxInSample, ch0) &&
              offsetof(CoreAuxInSample, ch1) == offsetof(QVAuxInSample, ch1));
// With size and offsets equal, both counter fields lie in the four bytes before trigger, so a byte
// copy and the constructor's cast agree.
static_assert(sameSize<CoreCounterSample, QVCounterSample> &&
              offsetof(CoreCounterSample, counter) == offsetof(QVCounterSample, counter) &&
              offsetof(CoreCounterSample, trigger) == offsetof(QVCounterSample, trigger));
// std::complex<double> is stored as two adjacent doubles, real part first. So z has to start at
// realz, and imagz has to follow one double later.
static_assert(sameSize<CoreImpedanceSample, QVImpedanceSample> &&
              offsetof(CoreImpedanceSample, z) == offsetof(QVImpedanceSample, realz) &&
              offsetof(CoreImpedanceSample, z) + sizeof(double) ==
                  offsetof(QVImpedanceSample, imagz) &&
              offsetof(CoreImpedanceSample, frequency) == offsetof(QVImpedanceSample, frequency) &&
              offsetof(CoreImpedanceSample, phase) == offsetof(QVImpedanceSample, phase) &&
              offsetof(CoreImpedanceSample, flags) == offsetof(QVImpedanceSample, flags) &&
              offsetof(CoreImpedanceSample, trigger) == offsetof(QVImpedanceSample, trigger) &&
              offsetof(CoreImpedanceSample, param0) == offsetof(QVImpedanceSample, param0) &&
              offsetof(CoreImpedanceSample, param1) == offsetof(QVImpedanceSample, param1) &&
              offsetof(CoreImpedanceSample, drive) == offsetof(QVImpedanceSample, drive) &&
              offsetof(CoreImpedanceSample, bias) == offsetof(QVImpedanceSample, bias));

}  // namespace

CoreDemodSample::CoreDemodSample(const QVEvent& event, std::size_t index) {
  // The template argument decides how the event's bytes are read; the constructor itself does not
  // compare it with event.valueType.
  const auto e = detail::eventElement<QVDemodSample>(event, index);
  timestamp = e.timestamp;
  x = e.x;
  y = e.y;
  frequency = e.frequency;
  phase = e.phase;
  dio = e.dio;
  trigger = e.trigger;
  auxin0 = e.auxin0;
  auxin1 = e.auxin1;
}

CoreAuxInSample::CoreAuxInSample(const QVEvent& event, std::size_t index) {
  const auto e = detail::eventElement<QVAuxInSample>(event, index);
  timestamp = e.timestamp;
  ch0 = e.ch0;
  ch1 = e.ch1;
}

CoreDioSample::CoreDioSample(const QVEvent& event, std::size_t index) {
  const auto e = detail::eventElement<QVDIOSample>(event, index);
  timestamp = e.timestamp;
  // The C struct names this word bits. The record has no layout assertion, so only this assignment
  // ties the two together.
  dio = e.bits;
}

CoreCounterSample::CoreCounterSample(const QVEvent& event, std::size_t index) {
  const auto e = detail::eventElement<QVCounterSample>(event, index);
  timestamp = e.timestamp;
  // The field is signed: a 32-bit pattern of 0xFFFFFFFF becomes -1.
  counter = static_cast<std::int32_t>(e.counter);
  trigger = e.trigger;
}

CoreImpedanceSample::CoreImpedanceSample(const QVEvent& event, std::size_t index) {
  const auto e = detail::eventElement<QVImpedanceSample>(event, index);
  timestamp = e.timestamp;
  z = {e.realz, e.imagz};
  frequency = e.frequency;
  phase = e.phase;
  flags = e.flags;
  trigger = e.trigger;
  param0 = e.param0;
  param1 = e.param1;
  drive = e.drive;
  bias = e.bias;
}

// Fills all seven fields, so no zero default is left. Like CoreDioSample, this record has no
// layout assertion and depends on these assignments.
CoreTriggerSample::CoreTriggerSample(const QVEvent& event, std::size_t index) {
  const auto e = detail::eventElement<QVTriggerSample>(event, index);
  timestamp = e.timestamp;
  sampletick = e.sampletick;
  trigger = e.trigger;
  missedtriggers = e.missedtriggers;
  awgtrigger = e.awgtrigger;
  dio = e.dio;
  sequenceindex = e.sequenceindex;
}

}  // namespace qvn
