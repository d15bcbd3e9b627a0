/*
 * Drives a sweep from a worker that calls run() again and again. Each pass handles commands, polls
 * one event and routes it through the state in progress_.sweepState, which sets a grid point,
 * waits for it to take effect, collects samples and publishes the averages. Every measured path
 * has an entry in stats_ with its own position in the scan order, and the next point is set once
 * the slowest averaged entry has caught up. The results are shared with other threads under
 * resultMutex_, which is taken after commandMutex_ or transferMutex_ when either is needed too.
 */
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "modules/sweeper/basic_event_statistics.hpp"
#include "modules/sweeper/general_sweeper.hpp"
#include "modules/sweeper/general_sweeper_internal.hpp"
#include "nodedata/core_pwa_wave.hpp"
#include "nodedata/core_scope_wave.hpp"
#include "nodedata/core_vector_data.hpp"
#include "nodedata/detail/event_element.hpp"
#include "nodedata/event_path.hpp"
#include "nodedata/event_records.hpp"
#include "nodedata/sample_records.hpp"
#include "nodedata/scalar_records.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

using general_sweeper::demodPath;
using general_sweeper::isUsed;
using general_sweeper::steadyNanoseconds;

// Short, so that commands and sets reach the worker at once.
constexpr std::chrono::milliseconds kPollLimit{10};
// Values of progress_.sweepState. A point goes from kNextPoint through kApplyPoint to one of the
// three waits, which writeGridValue picks, then to kCollectState and back. nextPoint applies the
// point at once, so routeEvent sees kApplyPoint only if a write threw before the state moved on;
// the next measured event then applies the same point again.
constexpr std::uint32_t kNextPoint = 0;
constexpr std::uint32_t kApplyPoint = 1;
constexpr std::uint32_t kAwaitFrequency = 2;
constexpr std::uint32_t kAwaitFirstSample = 3;
constexpr std::uint32_t kAwaitAwgTrigger = 4;
constexpr std::uint32_t kSweepComplete = 6;

// Being noreturn, it can end a switch whose other cases assign a value, without a dummy result.
[[noreturn]] void unknownEventType() { BOOST_THROW_EXCEPTION(Exception("Unknown event type.")); }

// T fixes how the elements of the event are read. device is an index into devices_ and unit the
// demodulator or impedance channel; kinds that belong to neither leave both at 0.
template <class T>
std::shared_ptr<EventStatistics> statisticsOf(bool stamped, std::uint64_t device = 0,
                                              std::uint64_t unit = 0, bool unwrap = false) {
  return std::make_shared<BasicEventStatistics<T>>(stamped, device, unit, unwrap);
}

// Kinds for which the sweep waits until enough samples have come. Other kinds still get an entry,
// but collect() returns early for them and leaves them out when it looks for the slowest entry.
bool isAveraged(std::uint32_t valueType) {
  switch (valueType) {
    case QV_VALUE_TYPE_DOUBLE_DATA:
    case QV_VALUE_TYPE_INTEGER_DATA:
    case QV_VALUE_TYPE_DEMOD_SAMPLE:
    case QV_VALUE_TYPE_AUXIN_SAMPLE:
    case QV_VALUE_TYPE_DOUBLE_DATA_TS:
    case QV_VALUE_TYPE_INTEGER_DATA_TS:
    case QV_VALUE_TYPE_CNT_SAMPLE:
    case QV_VALUE_TYPE_IMPEDANCE_SAMPLE:
      return true;
    default:
      return false;
  }
}

// The value types whose elements start with a device time stamp.
bool isStamped(std::uint32_t valueType) {
  switch (valueType) {
    case QV_VALUE_TYPE_DEMOD_SAMPLE:
    case QV_VALUE_TYPE_AUXIN_SAMPLE:
    case QV_VALUE_TYPE_DIO_SAMPLE:
    case QV_VALUE_TYPE_PWA_WAVE:
    case QV_VALUE_TYPE_DOUBLE_DATA_TS:
    case QV_VALUE_TYPE_INTEGER_DATA_TS:
    case QV_VALUE_TYPE_SCOPE_WAVE:
    case QV_VALUE_TYPE_SCOPE_WAVE_EX:
    case QV_VALUE_TYPE_BYTE_ARRAY_TS:
    case QV_VALUE_TYPE_CNT_SAMPLE:
    case QV_VALUE_TYPE_TREE_CHANGE_DATA:
    case QV_VALUE_TYPE_ASYNC_REPLY:
    case QV_VALUE_TYPE_VECTOR_DATA:
    case QV_VALUE_TYPE_IMPEDANCE_SAMPLE:
      return true;
    default:
      return false;
  }
}

// The last value of a number event, when it is one.
template <class T>
std::optional<T> lastNumber(const QVEvent& event) {
  // Without this check count - 1 would wrap round to a huge index.
  if (event.count == 0) {
    return std::nullopt;
  }
  const std::size_t last = event.count - 1;
  switch (event.valueType) {
    case QV_VALUE_TYPE_DOUBLE_DATA:
      return static_cast<T>(detail::eventElement<double>(event, last));
    case QV_VALUE_TYPE_INTEGER_DATA:
      return static_cast<T>(detail::eventElement<std::int64_t>(event, last));
    case QV_VALUE_TYPE_DOUBLE_DATA_TS:
      return static_cast<T>(detail::eventElement<QVDoubleDataTS>(event, last).value);
    case QV_VALUE_TYPE_INTEGER_DATA_TS:
      return static_cast<T>(detail::eventElement<QVIntegerDataTS>(event, last).value);
    default:
      return std::nullopt;
  }
}

// Whole samples; nothing for NaN or negative products, the most for huge ones.
std::uint64_t wholeSamples(double x) {
  // Negated so that NaN, for which every comparison is false, ends here too. A product of 0.99
  // also gives 0.
  if (!(x >= 1)) {
    return 0;
  }
  // The limit lies just below 2^64, about 1.845e19; converting a larger double to the integer type
  // would be undefined.
  return x >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(x);
}

// Settling counted from the first sample, truncated to whole ticks.
std::uint64_t settledAfterFirstSample(std::uint64_t set, double seconds, double timeBase) {
  // timeBase is the length of a tick in seconds: 0.7 s at 0.25 s per tick is 2.8 ticks, so a point
  // set at 100 counts as settled at 102.
  const double ticks = seconds / timeBase;
  const std::uint64_t whole = wholeSamples(ticks);
  const std::uint64_t latest = std::numeric_limits<std::uint64_t>::max();
  // wholeSamples turns NaN into 0, which would mean settled at once. The latest time stamp keeps
  // the point unsettled instead.
  if (std::isnan(ticks)) {
    return latest;
  }
  // Compared by subtraction because set + whole could wrap round to an early time; a sum that is
  // too large stops at the latest time stamp.
  return whole > latest - set ? latest : set + whole;
}

// Takes the fourth part of a path with a leading slash: "/dev1/demods/3/sample" splits into "",
// "dev1", "demods", "3" and "sample", which gives 3. A path that is too short or has no number
// there gives 0.
std::uint64_t unitIndexOf(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (std::size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', from)) {
    parts.push_back(path.substr(from, slash - from));
    from = slash + 1;
  }
  parts.push_back(path.substr(from));
  if (parts.size() < 4) {
    return 0;
  }
  // stoull throws invalid_argument or out_of_range, and std::logic_error is the base of both.
  try {
    return std::stoull(parts[3]);
  } catch (const std::logic_error&) {
    return 0;
  }
}

}  // namespace

// One pass of the worker. It polls at most one event, and a finished sweep polls none, yet
// commands, saves and transfers are still served so that results can be fetched afterwards.
void GeneralSweeper::run() {
  processCommands();
  if (clearHistory_) {
    std::lock_guard<std::mutex> lock(resultMutex_);
    if (!results_.empty()) {
      results_.resizeHistory(0);
    }
    // Both the flag and the parameter go back to 0, so one request clears the history once.
    clearHistory_ = false;
    clearHistoryParam_->setInt(0);
  }
  if (finished_) {
    // Nothing is polled after the end, so this pause keeps the worker from spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } else {
    cursor_.poll(session(), kPollLimit);
    if (eventHasData(cursor_.event())) {
      routeEvent();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  if (!deviceTypes_.empty()) {
    // An execute takes the command mutex before the result mutex.
    std::lock_guard<std::mutex> command(commandMutex_);
    std::lock_guard<std::mutex> lock(resultMutex_);
    LazyDeviceType deviceType(deviceTypes_.front());
    moduleSave_->saveIfRequestedHoldingCommandMutex(results_.nodes(), deviceType);
  }
  serveTransfer();
}

// Hands the results to a thread waiting on transferCondition_. The tree is filled before
// transferDone_ is set, both under transferMutex_, so the waiter finds it complete. resultMutex_
// is taken inside transferMutex_; code that holds the result mutex must not ask for the transfer
// mutex, or the two threads could block each other.
void GeneralSweeper::serveTransfer() {
  std::lock_guard<std::mutex> lock(transferMutex_);
  if (!transferRequested_) {
    return;
  }
  {
    std::lock_guard<std::mutex> results(resultMutex_);
    if (!deviceTypes_.empty()) {
      LazyDeviceType deviceType(deviceTypes_.front());
      results_.saveOnRead(*moduleSave_, deviceType);
    }
    results_.transferTo(transferTree_, !finished_);
  }
  transferRequested_ = false;
  transferDone_ = true;
  transferCondition_.notify_all();
}

void GeneralSweeper::routeEvent() {
  const QVEvent& event = cursor_.event();
  // Lower case gives one key per node in stats_, and the pattern in checkOscillator matches
  // lower-case paths only.
  const std::string path = eventPathLowerCase(event);
  SweepStatsEntry* entry = nullptr;
  const auto found = stats_.find(path);
  if (found != stats_.end()) {
    entry = &found->second;
  } else if (!updateStatsList(path, entry)) {
    // Events of the grid node never get an entry. They matter just while a written frequency is
    // awaited, and otherwise are dropped here.
    if (boost::algorithm::iends_with(path, gridNode_) &&
        progress_.sweepState == kAwaitFrequency) {
      checkOscillator(path);
    }
    return;
  }
  // The code below indexes devices_ and plan_.grid without further checks.
  if (devices_.empty() || plan_.grid.empty()) {
    return;
  }
  EventStatistics& statistics = *entry->statistics;
  // A value without a time stamp borrows the time last taken from a demodulator sample, so that
  // its entry still has a time for the suppression check below and for the published record.
  if (!statistics.timestamped()) {
    statistics.setLastTimestamp(lastDemodSampleTime_);
  } else if (event.valueType == QV_VALUE_TYPE_DEMOD_SAMPLE) {
    lastDemodSampleTime_ = statistics.lastTimestamp();
  }
  const std::uint64_t deviceIndex =
      statistics.deviceIndex() < devices_.size() ? statistics.deviceIndex() : 0;
  DeviceRecord& device = devices_[deviceIndex];

  // Tells whether this same event also goes to collect(). It stays false where a point is only now
  // being set, since the event was received before that setting.
  bool goesOn = false;
  switch (progress_.sweepState) {
    case kNextPoint:
      nextPoint(*entry, device);
      break;
    case kApplyPoint:
      applyPoint(*entry, device);
      break;
    case kAwaitFrequency:
      goesOn = checkFrequencyChange(cursor_, valueToConfirm_, statistics.channelIndex(), device,
                                    devices_, plan_, progress_);
      break;
    case kAwaitFirstSample:
      goesOn = awaitFirstSample(device);
      break;
    case kAwaitAwgTrigger:
      // One event can hold triggers for several points, and collect() then walks through all
      // points set so far.
      indexAwgTriggers(event, device.timeBase, gridIsAwgTrigger_, awgTriggerMask_, plan_,
                       progress_);
      goesOn = true;
      break;
    case kCollectState:
      goesOn = true;
      break;
    // nextPoint only marks the sweep as complete; the wrap-up runs on the next event that has an
    // entry.
    case kSweepComplete:
      completeSweep();
      break;
    default:
      break;
  }
  if (goesOn) {
    collect(path, *entry, device);
  }
  // applyPoint makes a similar check for each new point. This one covers the time spent within a
  // point, for grid values below 10.
  if (fastMode_ && !device.imps.empty() && plan_.grid[progress_.gridIndex] < 10 &&
      statistics.lastTimestamp() >= device.nextAutoSuppress) {
    refreshAutoSuppress(device, statistics.lastTimestamp());
  }
}

// Called for a path that has no entry yet. It returns true with a new entry for a measured path,
// and false for raw nodes, filter orders, the grid node and devices outside the sweep. Orders and
// grid values are still evaluated on the way.
bool GeneralSweeper::updateStatsList(const std::string& path, SweepStatsEntry*& entry) {
  const QVEvent& event = cursor_.event();
  if (boost::algorithm::icontains(path, "raw")) {
    return false;
  }
  if (boost::algorithm::iends_with(path, "order")) {
    const auto order = lastNumber<std::int64_t>(event);
    // The planned time constants and settling times rest on orderInUse_, so another order makes
    // the plan invalid and the sweep starts anew. Without bandwidth control or fast mode a change
    // is ignored.
    if (order && fastMode_ && bandwidthControl_ != 0 &&
        *order != static_cast<std::int64_t>(orderInUse_)) {
      logging::LogRecord(logging::status)
          << "Detected a demodulator filter order change during the sweep.";
      restartIfRunning();
    }
    return false;
  }
  if (boost::algorithm::iends_with(path, gridNode_)) {
    if (fastMode_ && sincOn_) {
      // With the sinc filter on, the value the device reports replaces the written one as the
      // value to confirm. routeEvent calls checkOscillator after this, so the comparison already
      // uses the new value.
      if (const auto value = lastNumber<double>(event)) {
        valueToConfirm_ = *value;
      }
    }
    return false;
  }
  // A path without a device part stays with index 0.
  std::uint64_t device = 0;
  const std::string serial = extractDeviceFromPath(path);
  if (!serial.empty()) {
    const auto record = findDeviceRecord(serial);
    // The sweep neither sets nor times a device outside its list: its
    // samples, measured against another device's points, could hold the
    // sweep for ever once they stop.
    if (record == devices_.end()) {
      return false;
    }
    device = static_cast<std::uint64_t>(record - devices_.begin());
  }
  SweepStatsEntry made;
  made.valueType = event.valueType;
  switch (event.valueType) {
    case QV_VALUE_TYPE_DOUBLE_DATA:
      made.statistics = statisticsOf<double>(false);
      break;
    case QV_VALUE_TYPE_INTEGER_DATA:
      made.statistics = statisticsOf<std::int64_t>(false);
      break;
    case QV_VALUE_TYPE_DEMOD_SAMPLE:
      made.statistics =
          statisticsOf<CoreDemodSample>(true, device, unitIndexOf(path), phaseUnwrap_);
      break;
    case QV_VALUE_TYPE_SCOPE_WAVE_OLD:
      made.statistics = statisticsOf<CoreScopeWave>(false);
      break;
    case QV_VALUE_TYPE_AUXIN_SAMPLE:
      made.statistics = statisticsOf<CoreAuxInSample>(true);
      break;
    case QV_VALUE_TYPE_DIO_SAMPLE:
      made.statistics = statisticsOf<CoreDioSample>(true);
      break;
    case QV_VALUE_TYPE_BYTE_ARRAY:
      made.statistics = statisticsOf<std::string>(false);
      break;
    case QV_VALUE_TYPE_PWA_WAVE:
      made.statistics = statisticsOf<CorePwaWave>(true);
      break;
    case QV_VALUE_TYPE_TREE_CHANGE_DATA_OLD:
      made.statistics = statisticsOf<CoreTreeChange>(false);
      break;
    case QV_VALUE_TYPE_DOUBLE_DATA_TS:
      made.statistics = statisticsOf<double>(true);
      break;
    case QV_VALUE_TYPE_INTEGER_DATA_TS:
      made.statistics = statisticsOf<std::int64_t>(true);
      break;
    case QV_VALUE_TYPE_SCOPE_WAVE:
    case QV_VALUE_TYPE_SCOPE_WAVE_EX:
      made.statistics = statisticsOf<CoreScopeWave>(true);
      break;
    case QV_VALUE_TYPE_BYTE_ARRAY_TS:
      made.statistics = session().apiLevel() < 6 ? statisticsOf<std::string>(true)
                                                 : statisticsOf<CoreString>(true);
      break;
    case QV_VALUE_TYPE_CNT_SAMPLE:
      made.statistics = statisticsOf<CoreCounterSample>(true);
      break;
    case QV_VALUE_TYPE_TREE_CHANGE_DATA:
      made.statistics = statisticsOf<CoreTreeChange>(true);
      break;
    case QV_VALUE_TYPE_ASYNC_REPLY:
      made.statistics = statisticsOf<CoreAsyncReply>(true);
      break;
    case QV_VALUE_TYPE_VECTOR_DATA:
      made.statistics = statisticsOf<CoreVectorData>(true);
      break;
    case QV_VALUE_TYPE_IMPEDANCE_SAMPLE:
      // The unwrap setting is taken as it stands when the first event of the path arrives.
      made.statistics =
          statisticsOf<CoreImpedanceSample>(true, device, unitIndexOf(path), phaseUnwrap_);
      break;
    default:
      unknownEventType();
  }
  made.averaged = isAveraged(event.valueType);
  // Logged once per entry, because routeEvent finds later events of this path in stats_ and does
  // not come here again.
  if (!made.averaged) {
    logging::LogRecord(logging::warning)
        << "The sweeper cannot average the values of '" << path
        << "'; the sweep does not wait for them.";
  }
  entry = &stats_.emplace(path, std::move(made)).first->second;
  return true;
}

void GeneralSweeper::checkOscillator(const std::string& path) {
  // For "/dev1/oscs/2/freq" the second group is "dev1" and the third is "2". The pattern is static
  // so that it is compiled once.
  static const boost::regex pattern(R"((\/(dev[0-9]+)\/oscs\/([0-9]+)\/)freq$)");
  boost::smatch match;
  if (!boost::regex_search(path, match, pattern) || !match[1].matched || !match[2].matched ||
      !match[3].matched || devices_.empty()) {
    return;
  }
  auto device = findDeviceRecord(match[2].str());
  if (device == devices_.end()) {
    device = devices_.begin();
  }
  std::uint64_t oscillator = 0;
  // The group holds digits only, so a number too large for the type is the one failure left.
  try {
    oscillator = std::stoull(match[3].str());
  } catch (const std::out_of_range&) {
    return;
  }
  // The result only goes to the log: an oscillator event brings a frequency and no samples to
  // collect.
  const bool result = checkFrequencyChange(cursor_, valueToConfirm_, oscillator, *device,
                                           devices_, plan_, progress_);
  logging::LogRecord(logging::debug) << "Oscillator " << oscillator << " on device "
                                     << match[2].str() << " result " << (result ? 1 : 0);
}

// pointsDone_ counts positions in the scan order, not grid indices. With three points the values
// 0, 1 and 2 each look up a point in scanOrder, and 3 ends the sweep.
void GeneralSweeper::nextPoint(SweepStatsEntry& entry, DeviceRecord& device) {
  if (pointsDone_ >= plan_.grid.size()) {
    std::fill(progress_.setTimestamps.begin(), progress_.setTimestamps.end(), 0);
    std::fill(progress_.settledTimestamps.begin(), progress_.settledTimestamps.end(), 0);
    std::fill(progress_.skipped.begin(), progress_.skipped.end(), 0);
    progress_.sweepState = kSweepComplete;
    return;
  }
  progress_.gridIndex = plan_.scanOrder.at(pointsDone_);
  progress_.sweepState = kApplyPoint;
  applyPoint(entry, device);
}

void GeneralSweeper::applyPoint(SweepStatsEntry& entry, DeviceRecord& device) {
  const std::uint64_t grid = progress_.gridIndex;
  const double gridValue = plan_.grid.at(grid);
  // The targets come first because collect() compares against them as soon as the point is set.
  setSampleTargets(grid);
  if (plan_.rangeStep.autoRange) {
    try {
      stepRanges(gridValue);
    } catch (const Exception&) {
      // A device without range stepping measures on in its range.
    }
  }
  if (fastMode_ && bandwidthControl_ != 0) {
    applyFilterChanges(grid);
  }
  writeGridValue(gridValue);
  // Updated last: stepRanges and applyFilterChanges compare the new value with that of the
  // previous point, and would find no change if this were stored earlier.
  lastWrittenGrid_ = gridValue;
  const std::uint64_t last = entry.statistics->lastTimestamp();
  // A nextAutoSuppress of 0 means that no time has been scheduled yet, so the first point
  // refreshes at once.
  if (fastMode_ && !device.imps.empty() &&
      (device.nextAutoSuppress == 0 || last >= device.nextAutoSuppress)) {
    refreshAutoSuppress(device, last);
  }
}

void GeneralSweeper::setSampleTargets(std::uint64_t grid) {
  for (DeviceRecord& record : devices_) {
    record.frequencyChangeSeen = false;
    for (DemodState& demod : record.demods) {
      if (!isUsed(demod)) {
        continue;
      }
      // The largest demand wins. At a rate of 1000 with averagingSamples_ of 10, 0.25 s of
      // averaging asks for 250 samples, and 15 time constants of 0.004 s ask for 60, so the target
      // is 250. The time is truncated and the time constants are rounded by the added 0.5. The
      // final 1 keeps a rate of 0 from giving an empty target.
      const std::uint64_t timeSamples = wholeSamples(demod.rate * averagingTime_);
      const std::uint64_t tcSamples =
          wholeSamples(averagingTc_ * plan_.averagingTc[grid] * demod.rate + 0.5);
      demod.sampleTarget =
          std::max({averagingSamples_, timeSamples, tcSamples, std::uint64_t{1}});
      // At a low-frequency point with filter mode 0, a demodulator behind an impedance channel
      // needs one sample, whatever the averaging settings ask for.
      if (demod.impControlled && plan_.lowFrequency[grid] != 0 && filterMode_ == 0) {
        demod.sampleTarget = 1;
      }
    }
  }
}

// Writes a new minimum range when the grid value enters another band of the table, and from the
// second point on triggers range stepping where it is done per point.
void GeneralSweeper::stepRanges(double gridValue) {
  const RangeStepState& state = plan_.rangeStep;
  const std::vector<RangeLimit>& table = state.rangeTable;
  if (state.currentInput) {
    // Relies on frequencies falling along the table. With 1000, 100 and 10 a grid value of 50
    // finds the entry of 10, whose band runs from above 10 up to 100. A value of 10 or less finds
    // none and leaves the range as it is.
    const auto entry = std::find_if(table.begin(), table.end(),
                                    [&](const RangeLimit& r) { return r.frequency < gridValue; });
    if (entry != table.end()) {
      const std::size_t k = static_cast<std::size_t>(entry - table.begin());
      // True if the previous value lay outside the band just found. In the example a step from 150
      // to 50 crosses, while a step from 60 to 50 does not and saves the write.
      const bool crossed =
          k == 0 ? lastWrittenGrid_ <= table[0].frequency
                 : lastWrittenGrid_ <= table[k].frequency || lastWrittenGrid_ > table[k - 1].frequency;
      if (pointsDone_ == 0 || crossed) {
        asyncSetDoubleOnDevices("raw/currins/0/rangestep/minrange",
                                entry->range == 0 ? 1e-7 : entry->range);
      }
    }
  }
  // The first point is left out because writeGridValue prepares the current inputs for it. With
  // both inputs in use, one common trigger replaces the two separate ones.
  if (state.autoRangePerPoint && pointsDone_ != 0) {
    if (state.currentInput && state.voltageInput) {
      asyncSetIntOnDevices("raw/impedance/rangesteptrigger", 1);
    } else if (state.currentInput) {
      asyncSetIntOnDevices("currins/0/rangestep/trigger", 1);
    } else if (state.voltageInput) {
      asyncSetIntOnDevices("sigins/0/rangestep/trigger", 1);
    }
  }
}

// Writes the sinc switch and the time constant only where they differ from the last values
// applied. Each remembered value is stored after its writes, so a write that throws is repeated on
// the next try.
void GeneralSweeper::applyFilterChanges(std::uint64_t grid) {
  const bool sinc = plan_.sinc[grid] != 0;
  if (sinc != sincOn_) {
    for (const DeviceRecord& record : devices_) {
      for (std::size_t i = 0; i < record.demods.size(); ++i) {
        if (isUsed(record.demods[i])) {
          session().setInt(NodePath(demodPath(record.serial, i, "sinc")), sinc ? 1 : 0);
        }
      }
    }
    echoDevices();
    // writeGridValue runs after this and chooses between a synchronous and an asynchronous set by
    // this flag.
    sincOn_ = sinc;
  }
  const double tc = plan_.timeConstant[grid];
  // Written as a negation so that a NaN on either side counts as different.
  if (!(tc == lastAppliedTc_)) {
    // On the way up in a logarithmic plan, the grid node first goes 1 % above the target, ahead of
    // the time constant, and writeGridValue then sets the target itself: for 100, first 101 and
    // then 100.
    if (plan_.logarithmicAuto && plan_.grid[grid] > lastWrittenGrid_) {
      asyncSetDoubleOnDevices(gridNode_, 1.01 * plan_.grid[grid]);
    }
    for (const DeviceRecord& record : devices_) {
      for (std::size_t i = 0; i < record.demods.size(); ++i) {
        if (isUsed(record.demods[i])) {
          session().asyncSetDouble(NodePath(demodPath(record.serial, i, "timeconstant")), tc);
        }
      }
    }
    lastAppliedTc_ = tc;
  }
}

// Writes the point and picks the state that waits for it: AWG triggers under AWG control, a
// confirmed frequency in fast mode, or else the first sample with a time stamp.
void GeneralSweeper::writeGridValue(double gridValue) {
  const bool firstRangedPoint = plan_.rangeStep.autoRangePerPoint && pointsDone_ == 0;
  if (awgControl_) {
    // When the grid is the AWG trigger itself there is no value to write, and the point follows
    // from the triggers alone.
    if (!gridIsAwgTrigger_) {
      asyncSetDoubleOnDevices("raw/awgs/0/sweeps/0/value", gridValue);
    }
    progress_.sweepState = kAwaitAwgTrigger;
  } else if (fastMode_) {
    // The inputs are prepared 1 % above the first grid value, so for any value but 0 the write
    // that follows still changes the node.
    if (firstRangedPoint) {
      syncSetDoubleOnDevices(gridNode_, 1.01 * gridValue);
      prepareCurrentInputs();
    }
    if (sincOn_) {
      syncSetDoubleOnDevices(gridNode_, gridValue);
    } else {
      asyncSetDoubleOnDevices(gridNode_, gridValue);
    }
    valueToConfirm_ = gridValue;
    progress_.sweepState = kAwaitFrequency;
  } else {
    // The devices are echoed before the state changes, because awaitFirstSample takes the time of
    // the next stamped event as the moment the point was set.
    session().setDouble(NodePath("/" + devices_.front().serial + "/" + gridNode_), gridValue);
    if (firstRangedPoint) {
      prepareCurrentInputs();
    }
    echoDevices();
    progress_.sweepState = kAwaitFirstSample;
  }
}

// Takes the first event with a time stamp as the moment the point was set and derives the settled
// time from it. Kinds without a stamp leave the state as it is, so the wait goes on.
bool GeneralSweeper::awaitFirstSample(const DeviceRecord& device) {
  const QVEvent& event = cursor_.event();
  if (event.count == 0) {
    return false;
  }
  switch (event.valueType) {
    case QV_VALUE_TYPE_DOUBLE_DATA:
    case QV_VALUE_TYPE_INTEGER_DATA:
    case QV_VALUE_TYPE_SCOPE_WAVE_OLD:
    case QV_VALUE_TYPE_BYTE_ARRAY:
    case QV_VALUE_TYPE_TREE_CHANGE_DATA_OLD:
      return false;
    default:
      break;
  }
  // The copy below reads the first eight bytes of the element as a time, which holds only for
  // stamped kinds. memcpy does this without assuming the alignment or the type of the data.
  if (!isStamped(event.valueType)) {
    unknownEventType();
  }
  std::uint64_t set = 0;
  std::memcpy(&set, event.data, sizeof(set));
  const std::uint64_t grid = progress_.gridIndex;
  progress_.setTimestamps.at(grid) = set;
  progress_.settledTimestamps.at(grid) =
      settledAfterFirstSample(set, plan_.settlingTime.at(grid), device.timeBase);
  // collect() goes no further than pointsSet, so this opens the point to it. Returning true lets
  // the same event be searched for settled samples.
  ++progress_.pointsSet;
  progress_.sweepState = kCollectState;
  return true;
}

// Ends the sweep or rewinds it for another loop. With a loopCount_ of 2 the first call rewinds and
// the second sets finished_; an endless sweep rewinds each time.
void GeneralSweeper::completeSweep() {
  ++loopsDone_;
  {
    std::lock_guard<std::mutex> lock(resultMutex_);
    // The lock ends with this block because the same mutex, which is not recursive, is taken again
    // further down.
    results_.finishChunks();
  }
  if (!endless_ && loopsDone_ >= loopCount_) {
    // dataVersion_ keeps the last point's time stamp, so that a caller who
    // did not ask since still learns of its data.
    finished_.exchange(true);
    return;
  }
  // The counters, time stamps and the position of each entry go back together. An entry left at
  // its old position would count as having finished points of the new loop.
  setPointsDone(0);
  progress_.gridIndex = plan_.scanOrder.at(0);
  progress_.pointsSet = 0;
  progress_.lastTriggerTimestamp = 0;
  std::fill(progress_.setTimestamps.begin(), progress_.setTimestamps.end(), 0);
  std::fill(progress_.settledTimestamps.begin(), progress_.settledTimestamps.end(), 0);
  std::fill(progress_.skipped.begin(), progress_.skipped.end(), 0);
  for (auto& [path, entry] : stats_) {
    entry.statistics->setGridIndex(0);
    entry.statistics->setEventPosition(0);
  }
  if (bandwidthControl_ == 0) {
    // The devices' own filters come back for the next loop.
    for (const DeviceRecord& record : devices_) {
      for (std::size_t i = 0; i < record.demods.size(); ++i) {
        const DemodState& demod = record.demods[i];
        if (demod.subscribed) {
          session().asyncSetInt(NodePath(demodPath(record.serial, i, "order")),
                                static_cast<std::int64_t>(demod.order));
          session().asyncSetDouble(NodePath(demodPath(record.serial, i, "timeconstant")), demod.tc);
        }
      }
    }
  }
  if (awgControl_) {
    // Restarted after the trigger time and the counters are cleared, so that the triggers of the
    // new loop are counted from the start.
    restartAwgSweep();
  }
  progress_.sweepState = kNextPoint;
  restartRemainingTime();
  std::lock_guard<std::mutex> lock(resultMutex_);
  // An endless sweep holds at most the history length of finished loops.
  results_.resizeHistory(historyLength_);
  // Opened after trimming, so the loop now starting comes on top of the finished ones that are
  // kept.
  results_.newChunks();
}

// An impedance channel has no target of its own and uses that of its current demodulator. An
// unknown channel is mapped to demods.size(), which fails the last check and so ends at
// averagingSamples_, as other kinds of values do.
std::uint64_t GeneralSweeper::sampleTarget(const SweepStatsEntry& entry) const {
  const EventStatistics& statistics = *entry.statistics;
  const DeviceRecord& device = devices_.at(statistics.deviceIndex());
  std::uint64_t demod = statistics.channelIndex();
  if (entry.valueType == QV_VALUE_TYPE_IMPEDANCE_SAMPLE) {
    demod = demod < device.imps.size() ? device.imps[demod].currentDemod : device.demods.size();
  } else if (entry.valueType != QV_VALUE_TYPE_DEMOD_SAMPLE) {
    return averagingSamples_;
  }
  return demod < device.demods.size() ? device.demods[demod].sampleTarget : averagingSamples_;
}

// Feeds the event to each point that is set but not yet finished for this entry. With pointsSet at
// 3 and the entry at position 1, one long event can finish positions 1 and 2. If samples run
// short, the loop stops and the partial sum waits for the next event.
void GeneralSweeper::collect(const std::string& path, SweepStatsEntry& entry,
                             DeviceRecord& device) {
  if (!entry.averaged) {
    return;
  }
  EventStatistics& statistics = *entry.statistics;
  const QVEvent& event = cursor_.event();
  bool completed = false;
  for (std::uint64_t position = statistics.gridIndex(); position < progress_.pointsSet;) {
    const std::uint64_t grid = plan_.scanOrder.at(position);
    // A skipped point is passed over without being published, and samples gathered so far are
    // dropped.
    if (progress_.skipped.at(grid) != 0) {
      statistics.reset();
    } else {
      const std::uint64_t target = sampleTarget(entry);
      statistics.accumulate(event, progress_.settledTimestamps.at(grid), target);
      if (statistics.sampleCount() < target) {
        break;
      }
      // Published before the reset, which would wipe the averages it reads.
      publishPoint(path, grid, entry);
      statistics.reset();
      completed = true;
    }
    ++position;
    statistics.setGridIndex(position);
    // The next point reads the same event from its beginning, since its samples may serve that
    // point too.
    statistics.setEventPosition(0);
  }
  if (!completed) {
    return;
  }
  // The sweep is as far as its slowest averaged entry: with 5 points set and entries at 5, 4 and
  // 3, done is 3. A demodulator that only serves an impedance channel and is not subscribed itself
  // does not hold the sweep back.
  std::uint64_t done = progress_.pointsSet;
  for (const auto& [otherPath, other] : stats_) {
    if (!other.averaged) {
      continue;
    }
    const EventStatistics& s = *other.statistics;
    if (other.valueType == QV_VALUE_TYPE_DEMOD_SAMPLE) {
      const DeviceRecord& owner = devices_.at(s.deviceIndex());
      if (s.channelIndex() >= owner.demods.size() || !owner.demods[s.channelIndex()].subscribed) {
        continue;
      }
    }
    done = std::min(done, s.gridIndex());
  }
  // Past this check done is at least 1, so done - 1 below is a valid position.
  if (pointsDone_ >= done) {
    return;
  }
  // Must come before setPointsDone, because it subtracts the points from the old pointsDone_ up to
  // done.
  updateRemainingTime(done);
  const std::uint64_t settled = progress_.settledTimestamps.at(plan_.scanOrder.at(done - 1));
  {
    std::lock_guard<std::mutex> lock(remainingTimeMutex_);
    dataVersion_ = settled;
  }
  {
    std::lock_guard<std::mutex> lock(resultMutex_);
    results_.setLastTimestamp(path, settled);
  }
  setPointsDone(done);
  progress_.sweepState = kNextPoint;
  // Sets the next point, or marks the end, without waiting for a further event.
  nextPoint(entry, device);
}

// Keeps the counter and the fraction in step; an empty grid reports 0 instead of dividing by zero.
void GeneralSweeper::setPointsDone(std::uint64_t done) {
  pointsDone_ = done;
  progressFraction_ =
      plan_.grid.empty() ? 0.0 : static_cast<double>(done) / static_cast<double>(plan_.grid.size());
}

void GeneralSweeper::updateRemainingTime(std::uint64_t pointsDone) {
  std::lock_guard<std::mutex> lock(remainingTimeMutex_);
  remainingTimeTracked_ = !awgControl_;
  for (std::uint64_t j = pointsDone_; j < pointsDone; ++j) {
    const std::uint64_t g = plan_.scanOrder.at(j);
    // A low-frequency point also costs one period of its grid value. The lower limit keeps the
    // division away from zero.
    if (plan_.lowFrequency[g] != 0 && plan_.grid[g] > 2e-7) {
      remainingTime_ -= 1 / plan_.grid[g];
    }
    // With 15 time constants of 0.01 s, an overhead of 0.05 s and settling of 0.1 s, a point takes
    // 0.3 s off the estimate.
    remainingTime_ -= averagingTc_ * plan_.averagingTc[g] + plan_.perPointOverhead +
                      plan_.settlingTime[g];
  }
  remainingTime_ = std::max(remainingTime_, 0.0);
  double reported = remainingTime_;
  if (!awgControl_) {
    const std::int64_t now = steadyNanoseconds();
    const double elapsed = static_cast<double>(now - sweepStartTime_) / 1e9;
    remainingTimeUpdated_ = now;
    // Scales the estimate by the pace so far. If 100 s were estimated and 80 s remain, 20 s should
    // have passed; with 30 s really gone the factor is 1.5 and 120 s are reported. remainingTime_
    // itself stays unscaled, so the factor is not applied twice.
    const double estimatedElapsed = sweepTimeEstimate_ - remainingTime_;
    if (elapsed > 0 && estimatedElapsed > 0) {
      timeEstimateFactor_ = elapsed / estimatedElapsed;
    }
    changedSinceCalls_ = 0;
    reported = remainingTime_ * timeEstimateFactor_;
  }
  remainingTimeParam_->setDouble(reported);
}

// Builds the record without a lock and takes resultMutex_ only to add it. The caller must
// therefore not hold that mutex.
void GeneralSweeper::publishPoint(const std::string& path, std::uint64_t grid,
                                  const SweepStatsEntry& entry) {
  const EventStatistics& statistics = *entry.statistics;
  const bool demodKind = entry.valueType == QV_VALUE_TYPE_DEMOD_SAMPLE ||
                         entry.valueType == QV_VALUE_TYPE_IMPEDANCE_SAMPLE;
  SweepPointRecord record;
  record.timeBase = devices_.front().timeBase;
  record.gridValue = plan_.grid.at(grid);
  record.bandwidth = plan_.bandwidth.at(grid);
  if (demodKind) {
    record.timeConstant = plan_.timeConstant.at(grid);
    record.measuredTimeConstant = record.timeConstant;
    record.settlingTime = plan_.settlingTime.at(grid);
    record.setTimestamp = progress_.setTimestamps.at(grid);
    // Without bandwidth control the demodulator keeps its own filter, so its bandwidth and time
    // constant replace the planned ones. For an impedance channel they come from its current
    // demodulator, and an unknown channel keeps the planned values.
    if (bandwidthControl_ == 0) {
      const DeviceRecord& device = devices_.at(statistics.deviceIndex());
      std::uint64_t demod = statistics.channelIndex();
      if (entry.valueType == QV_VALUE_TYPE_IMPEDANCE_SAMPLE) {
        demod = demod < device.imps.size() ? device.imps[demod].currentDemod : device.demods.size();
      }
      if (demod < device.demods.size()) {
        record.bandwidth = device.demods[demod].bandwidth;
        record.timeConstant = device.demods[demod].tc;
        record.measuredTimeConstant = record.timeConstant;
      }
    }
  }
  record.lastSampleTimestamp = statistics.lastTimestamp();
  record.settledTimestamp = progress_.settledTimestamps.at(grid);
  record.gridSize = plan_.grid.size();
  record.gridIndex = grid;
  record.scanMode = static_cast<int>(scan_);
  record.bandwidthMode = static_cast<int>(bandwidthControl_);
  record.demodulatorKind = demodKind;
  record.sinc = sincFilter_;
  record.unwrap = phaseUnwrap_;
  std::lock_guard<std::mutex> lock(resultMutex_);
  results_.addPoint(path, statistics, record);
}

}  // namespace qvn
