#include "modules/sweeper/point_timing.hpp"

#include <algorithm>
#include <boost/algorithm/string/predicate.hpp>
#include <cmath>
#include <limits>
#include <string>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/detail/event_element.hpp"
#include "nodedata/event_path.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

// The fields of a sample that timing looks at; `value` is the frequency of
// demodulator and impedance samples and the value of a double.
struct SampleView {
  std::uint64_t timestamp = 0;
  double value = 0;
  std::uint32_t trigger = 0;
};

std::size_t timedSampleSize(std::uint32_t valueType) {
  switch (valueType) {
    case QV_VALUE_TYPE_DEMOD_SAMPLE:
      return sizeof(QVDemodSample);
    case QV_VALUE_TYPE_IMPEDANCE_SAMPLE:
      return sizeof(QVImpedanceSample);
    case QV_VALUE_TYPE_CNT_SAMPLE:
      return sizeof(QVCounterSample);
    case QV_VALUE_TYPE_DOUBLE_DATA_TS:
      return sizeof(QVDoubleDataTS);
    default:
      return 0;
  }
}

// Only for the value types timedSampleSize knows; the count was checked.
SampleView sampleAt(const QVEvent& event, std::size_t i) {
  switch (event.valueType) {
    case QV_VALUE_TYPE_DEMOD_SAMPLE: {
      const auto s = detail::eventElement<QVDemodSample>(event, i);
      return {s.timestamp, s.frequency, s.trigger};
    }
    case QV_VALUE_TYPE_IMPEDANCE_SAMPLE: {
      const auto s = detail::eventElement<QVImpedanceSample>(event, i);
      return {s.timestamp, s.frequency, s.trigger};
    }
    case QV_VALUE_TYPE_CNT_SAMPLE: {
      const auto s = detail::eventElement<QVCounterSample>(event, i);
      return {s.timestamp, 0.0, s.trigger};
    }
    default: {
      const auto s = detail::eventElement<QVDoubleDataTS>(event, i);
      return {s.timestamp, s.value, 0};
    }
  }
}

// The last sample decides whether the event shows the change; the first
// that shows it dates it.
template <class Shows>
bool findChange(const QVEvent& event, Shows shows, DeviceRecord& device) {
  requireEventCount(event, timedSampleSize(event.valueType));
  if (!shows(sampleAt(event, event.count - 1))) {
    return false;
  }
  for (std::size_t i = 0; i < event.count; ++i) {
    const SampleView sample = sampleAt(event, i);
    if (shows(sample)) {
      device.changeTimestamp = sample.timestamp;
      return true;
    }
  }
  return false;
}

// Whether every device that must confirm a change has.
bool allConfirmed(const std::vector<DeviceRecord>& devices) {
  return std::all_of(devices.begin(), devices.end(), [](const DeviceRecord& d) {
    return d.frequencyChangeSeen || !(d.anyControlled || d.family == family::norax);
  });
}

// The progress lists must cover the plan's grid before indices of it are used.
void requireProgressFor(const SweepPlan& plan, const SweepProgress& progress) {
  const std::size_t points = plan.grid.size();
  if (progress.setTimestamps.size() != points || progress.settledTimestamps.size() != points ||
      progress.skipped.size() != points || plan.settlingTime.size() != points ||
      plan.scanOrder.size() != points) {
    BOOST_THROW_EXCEPTION(
        QVAPIException("Sweep progress of '" + std::to_string(progress.setTimestamps.size()) +
                       "' points does not fit a plan of '" + std::to_string(points) + "' points."));
  }
}

std::uint64_t checkedGridIndex(const SweepPlan& plan, std::uint64_t grid) {
  if (grid >= plan.grid.size()) {
    BOOST_THROW_EXCEPTION(
        QVAPIException("Grid index '" + std::to_string(grid) + "' lies outside the sweep plan."));
  }
  return grid;
}

void stampPoint(SweepProgress& progress, const SweepPlan& plan, std::uint64_t grid,
                std::uint64_t set, double timeBase) {
  checkedGridIndex(plan, grid);
  progress.setTimestamps[grid] = set;
  progress.settledTimestamps[grid] = settledTimestamp(set, plan.settlingTime[grid], timeBase);
  ++progress.pointsSet;
}

bool carriesTriggers(const QVEvent& event) {
  return eventHasData(event) && (event.valueType == QV_VALUE_TYPE_DEMOD_SAMPLE ||
                                 event.valueType == QV_VALUE_TYPE_CNT_SAMPLE ||
                                 event.valueType == QV_VALUE_TYPE_IMPEDANCE_SAMPLE);
}

}  // namespace

void SweepProgress::reset(std::size_t gridPoints) {
  setTimestamps.assign(gridPoints, 0);
  settledTimestamps.assign(gridPoints, 0);
  skipped.assign(gridPoints, 0);
  pointsSet = 0;
  gridIndex = 0;
  sweepState = 0;
  previousTriggerWord = 0;
  lastTriggerTimestamp = 0;
}

std::uint64_t settledTimestamp(std::uint64_t set, double settlingSeconds, double timeBase) {
  constexpr std::uint64_t kLatest = std::numeric_limits<std::uint64_t>::max();
  const double ticks = std::ceil(settlingSeconds / timeBase);
  if (!(ticks >= 0)) {
    return ticks < 0 ? set : kLatest;
  }
  // 2^64 itself is not representable as a tick count.
  if (ticks >= 18446744073709551616.0) {
    return kLatest;
  }
  const auto whole = static_cast<std::uint64_t>(ticks);
  return whole > kLatest - set ? kLatest : set + whole;
}

EventCursor::EventCursor() : event_(std::make_unique<QVEvent>()) {
  clearEvent(*event_);
  event_->value = event_->data;
}

bool EventCursor::exhausted() const {
  return event_->valueType == QV_VALUE_TYPE_NONE || readIndex >= event_->count;
}

void EventCursor::poll(ClientSession& session, std::chrono::milliseconds timeout) {
  clearEvent(*event_);
  session.pollEvent(*event_, static_cast<std::uint64_t>(timeout.count()));
  readIndex = 0;
}

bool EventCursor::findFrequencyChange(double target, std::uint64_t unit,
                                      DeviceRecord& device) const {
  const QVEvent& event = *event_;
  if (!eventHasData(event)) {
    return false;
  }
  std::uint64_t demod = unit;
  switch (event.valueType) {
    case QV_VALUE_TYPE_DEMOD_SAMPLE:
      break;
    case QV_VALUE_TYPE_IMPEDANCE_SAMPLE:
      if (unit >= device.imps.size()) {
        return false;
      }
      demod = device.imps[unit].currentDemod;
      break;
    case QV_VALUE_TYPE_DOUBLE_DATA_TS:
      return findOscFrequencyChange(target, device);
    default:
      return false;
  }
  if (demod >= device.demods.size() || !device.demods[demod].active) {
    return false;
  }
  const double h = static_cast<double>(device.demods[demod].harmonic);
  const double tolerance = h * device.frequencyResolution;
  return findChange(
      event, [&](const SampleView& s) { return std::abs(h * target - s.value) < tolerance; },
      device);
}

bool EventCursor::findOscFrequencyChange(double target, DeviceRecord& device) const {
  const QVEvent& event = *event_;
  const std::string path = eventPath(event);
  if (!eventHasData(event) || event.valueType != QV_VALUE_TYPE_DOUBLE_DATA_TS ||
      !boost::algorithm::iequals(path, device.gridPath)) {
    return false;
  }
  requireEventCount(event, sizeof(QVDoubleDataTS));
  logging::LogRecord(logging::debug)
      << "Frequency value " << path << ": " << sampleAt(event, event.count - 1).value;
  const bool found = findChange(
      event,
      [&](const SampleView& s) { return std::abs(target - s.value) < device.frequencyResolution; },
      device);
  if (found) {
    logging::LogRecord(logging::debug)
        << "Found frequency change on oscillator " << path << " " << target;
  }
  return found;
}

bool checkFrequencyChange(const EventCursor& cursor, double target, std::uint64_t unit,
                          DeviceRecord& device, std::vector<DeviceRecord>& devices,
                          const SweepPlan& plan, SweepProgress& progress) {
  if (!cursor.findFrequencyChange(target, unit, device)) {
    return false;
  }
  if (devices.size() > 1) {
    device.frequencyChangeSeen = true;
    if (!allConfirmed(devices)) {
      return false;
    }
  }
  std::uint64_t set = 0;
  for (const DeviceRecord& d : devices) {
    set = std::max(set, d.changeTimestamp);
  }
  requireProgressFor(plan, progress);
  stampPoint(progress, plan, progress.gridIndex, set, device.timeBase);
  progress.sweepState = kCollectState;
  return true;
}

bool indexAwgTriggers(const QVEvent& event, double timeBase, bool gridIsAwgTrigger,
                      std::uint32_t awgTriggerMask, const SweepPlan& plan,
                      SweepProgress& progress) {
  if (!carriesTriggers(event)) {
    return false;
  }
  requireProgressFor(plan, progress);
  requireEventCount(event, timedSampleSize(event.valueType));
  const std::uint64_t newest = sampleAt(event, event.count - 1).timestamp;
  if (newest <= progress.lastTriggerTimestamp) {
    return false;
  }
  const std::uint64_t points = plan.scanOrder.size();
  if (progress.pointsSet >= points) {
    logging::LogRecord(logging::status) << "Large trigger index " << progress.pointsSet;
  }
  bool stamped = false;
  std::uint64_t expectedRow = gridIsAwgTrigger ? progress.pointsSet : 0;
  for (std::size_t i = 0; i < event.count; ++i) {
    const SampleView sample = sampleAt(event, i);
    if ((sample.trigger & awgTriggerMask) != 0) {
      const std::uint64_t row = sample.trigger >> 18;
      if (gridIsAwgTrigger && row > expectedRow) {
        const std::uint64_t last = progress.pointsSet + (row - expectedRow);
        if (last >= points) {
          break;
        }
        for (std::uint64_t p = progress.pointsSet; p < last; ++p) {
          progress.skipped[checkedGridIndex(plan, plan.scanOrder[p])] = 1;
        }
        progress.pointsSet = last;
      }
      if ((progress.previousTriggerWord & awgTriggerMask) == 0 && progress.pointsSet < points) {
        stampPoint(progress, plan, plan.scanOrder[progress.pointsSet], sample.timestamp, timeBase);
        stamped = true;
        expectedRow = gridIsAwgTrigger ? progress.pointsSet : 0;
      }
    }
    progress.previousTriggerWord = sample.trigger;
  }
  progress.lastTriggerTimestamp = newest;
  return stamped;
}

}  // namespace qvn
