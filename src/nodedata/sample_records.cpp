#include "nodedata/sample_records.hpp"

#include "nodedata/detail/event_element.hpp"

namespace qvn {

CoreDemodSample::CoreDemodSample(const QVEvent& event, std::size_t index) {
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
  dio = e.bits;
}

CoreCounterSample::CoreCounterSample(const QVEvent& event, std::size_t index) {
  const auto e = detail::eventElement<QVCounterSample>(event, index);
  timestamp = e.timestamp;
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
