/*
 * Turns each setting of the sweep into updates of the shared sweep state and of the demodulator
 * and settling planners, then reports the change to the owner. Most parameter callbacks end in
 * onParameterChanged(), which withdraws the remaining-time estimate and calls the owner; planner
 * settings get there only when the planner saw a real change. The grid settings and the grid node
 * also rebuild which node values belong to which grid point. During a sweep, data flows the other
 * way: each published grid-point index refreshes the remaining-time estimate.
 */
#include "modules/sweeper/wmb_sweeper_nodes.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include <boost/regex.hpp>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "modules/sweeper/device_lists.hpp"
#include "modules/sweeper/settling_conversion.hpp"
#include "modules/sweeper/sweeper_grid.hpp"
#include "modules/sweeper/sweeper_parameters.hpp"
#include "paths/device_serial.hpp"
#include "paths/path_helpers.hpp"

namespace qvn {
namespace {

// NaN stands for "no estimate", which keeps it distinct from 0, a sweep with nothing left to do.
constexpr double kNoEstimate = std::numeric_limits<double>::quiet_NaN();

// A steady clock is not moved by adjustments of the system time, so the difference of two readings
// is a true duration; a single reading means nothing by itself.
std::int64_t steadyClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool isWmbSweeperModel(const DeviceType& type) {
  return type.modelCode() == DeviceModel::wmbli || type.modelCode() == DeviceModel::dznli;
}

}  // namespace

// The planners hold on to constParameters_ and parameters_, so both are declared, and thus built,
// before them. The bound numbers start from the defaults in the parameter records, and an empty
// clock is replaced by the steady one.
WmbSweeperNodes::WmbSweeperNodes(ModuleParamFactory factory, std::string moduleName,
                                 ClientSession& session, ChangeCallback changeCallback,
                                 Clock clock)
    : constParameters_(session),
      changeCallback_(std::move(changeCallback)),
      moduleName_(std::move(moduleName)),
      loopCount_(static_cast<std::uint64_t>(sweeper_params::kLoopCount.defaultValue)),
      historyLength_(static_cast<std::uint64_t>(sweeper_params::kHistoryLength.defaultValue)),
      endless_(sweeper_params::kEndless.defaultValue != 0),
      demodulators_(session, constParameters_, parameters_),
      settling_(parameters_),
      clock_(clock ? std::move(clock) : Clock(steadyClockNanoseconds)) {
  using namespace sweeper_params;
  // After the planners: they must have seen a new point before it is timed.
  gridPointSubscription_ = parameters_.gridPointIndex.subscribe(
      [this](const std::uint64_t& index) { updateRemainingTime(index); });

  const auto real = [&factory](const DoubleRecord& record) {
    return ModuleParamBuilder::fromDoubleRecord(factory, record);
  };
  const auto integer = [&factory](const IntRecord& record) {
    return ModuleParamBuilder::fromIntRecord(factory, record);
  };
  const auto common = [this] { onParameterChanged(); };
  const auto grid = [this] { onGridChanged(); };
  // The callback carries its own copy of the name, as it has to work long after this constructor
  // and its references are gone.
  const auto unsupported = [&integer](const IntRecord& record) {
    const std::string name = record.name;
    integer(record)
        .onChange([name] {
          logging::LogRecord(logging::warning)
              << "Ignored node setting in the sweep: " << name
              << ", the node is not supported for this device";
        })
        .makeInt();
  };

  device_ = ModuleParamBuilder::fromStringRecord(factory, kDevice)
                .onChange([this] { onDeviceChanged(); })
                .makeString();
  ModuleParamBuilder::fromStringRecord(factory, kGridNode)
      .bindString(&gridNode_)
      .onChange([this] { onGridNodeChanged(); })
      .makeString();
  real(kStart).onChange(grid).makeDoubleInto(start_);
  real(kStop).onChange(grid).makeDoubleInto(stop_);
  integer(kLoopCount).bindUInt(&loopCount_).onChange(common).makeInt();
  // Bound without a callback: a new value shows in isEndless() but neither resets the estimate nor
  // calls the owner. The history length below is handled alike.
  integer(kEndless).bindBool(&endless_).makeInt();
  integer(kSampleCount).onChange(grid).makeIntInto(sampleCount_);
  real(kSettlingTime)
      .onChange([this] {
        settling_.setMinimumTime(settlingTime_->getDouble());
        onParameterChanged();
      })
      .makeDoubleInto(settlingTime_);
  real(kSettlingTc).onChange([this] { onSettlingTc(); }).makeDoubleInto(settlingTc_);
  real(kSettlingInaccuracy)
      .onChange([this] {
        syncSettlingTc();
        settling_.setInaccuracy(settlingInaccuracy_->getDouble());
        onParameterChanged();
      })
      .makeDoubleInto(settlingInaccuracy_);
  // The callback reads the bound field rather than the parameter, so it depends on the binding
  // having stored the new value first.
  integer(kBandwidthControl)
      .bindInt(&constParameters_.bandwidthControl)
      .onChange([this] {
        demodulators_.setMode(constParameters_.bandwidthControl);
        onParameterChanged();
      })
      .makeIntInto(bandwidthControl_);
  integer(kXMapping).onChange(grid).makeIntInto(xMapping_);
  integer(kPhaseUnwrap)
      .onChange([this] {
        constParameters_.phaseUnwrap = phaseUnwrap_->getInt() != 0;
        onParameterChanged();
      })
      .makeIntInto(phaseUnwrap_);
  // The scan order decides the sequence of the stored points, so a change has to rebuild the grid
  // and not merely notify the owner.
  integer(kScan).bindInt(&constParameters_.scan).onChange(grid).makeInt();
  integer(kOrder)
      .onChange([this] {
        // The number of time constants that belongs to an inaccuracy depends on the filter order,
        // so the displayed value is refreshed even if the planner then reports no change.
        syncSettlingTc();
        onPlannerChange(demodulators_.setOrder(static_cast<std::uint64_t>(order_->getInt())));
      })
      .makeIntInto(order_);
  real(kBandwidth)
      .onChange([this] { onPlannerChange(demodulators_.setBandwidth(bandwidth_->getDouble())); })
      .makeDoubleInto(bandwidth_);
  real(kMaxBandwidth)
      .onChange([this] {
        onPlannerChange(demodulators_.setMaxBandwidth(maxBandwidth_->getDouble()));
      })
      .makeDoubleInto(maxBandwidth_);
  integer(kBandwidthOverlap)
      .onChange([this] {
        onPlannerChange(demodulators_.setBandwidthOverlap(bandwidthOverlap_->getInt() != 0));
      })
      .makeIntInto(bandwidthOverlap_);
  real(kOmegaSuppression)
      .onChange([this] {
        onPlannerChange(demodulators_.setOmegaSuppression(omegaSuppression_->getDouble()));
      })
      .makeDoubleInto(omegaSuppression_);
  real(kAveragingTc).bindDouble(&constParameters_.averagingTc).onChange(common).makeDouble();
  integer(kAveragingSample)
      .bindUInt(&constParameters_.averagingSamples)
      .onChange(common)
      .makeInt();
  real(kAveragingTime).bindDouble(&constParameters_.averagingTime).onChange(common).makeDouble();
  unsupported(kSincFilter);
  integer(kClearHistory).onChange(common).makeIntInto(clearHistory_);
  integer(kHistoryLength).bindUInt(&historyLength_).makeInt();
  real(kRemainingTime).makeDoubleInto(remainingTime_);
  unsupported(kAwgControl);
  unsupported(kFilterMode);
  // Has to stay last: building the grid reads start_, stop_, sampleCount_ and xMapping_, and its
  // end writes remainingTime_, which are all null until declared above.
  onGridChanged();
}

WmbSweeperNodes::~WmbSweeperNodes() = default;

// The estimate goes first because it was worked out from the settings that have just been
// replaced.
void WmbSweeperNodes::onParameterChanged() {
  remainingTime_->setDouble(kNoEstimate);
  changeCallback_();
}

void WmbSweeperNodes::onPlannerChange(bool changed) {
  if (changed) {
    onParameterChanged();
  }
}

bool WmbSweeperNodes::addDevice(const DeviceSerial& serial) {
  // The insertion doubles as the duplicate test, so a serial that is already listed returns here
  // without its type being looked up again.
  if (!constParameters_.devices.insert(serial).second) {
    return false;
  }
  const DeviceType& type = constParameters_.deviceInfo.deviceType(serial);
  if (!isWmbSweeperModel(type)) {
    BOOST_THROW_EXCEPTION(QVAPIException("The " + moduleName_ +
                                         " does not support the device type: " + type.name() +
                                         "."));
  }
  return true;
}

// Replaces the whole set. If one entry cannot be parsed or is refused, the set is emptied again,
// so a failed change never leaves half a list, and the owner is not called.
void WmbSweeperNodes::onDeviceChanged() {
  constParameters_.devices.clear();
  try {
    for (const std::string& id : splitDevices(device_->getString())) {
      addDevice(DeviceSerial(id));
    }
  } catch (...) {
    constParameters_.devices.clear();
    throw;
  }
  onParameterChanged();
}

// The pattern must match the whole text and takes a single digit each for input and oscillator:
// "/dev8.multiband/sigins10/oscs1" comes back as it was. The expression is static, so it is
// compiled only once.
std::string WmbSweeperNodes::normalizeMultibandGridNode(const std::string& gridNode) {
  static const boost::regex pattern("(/dev[0-9]+).multiband/sigins([0-9])/oscs([0-9])");
  boost::smatch match;
  if (boost::regex_match(gridNode, match, pattern) && match[1].matched && match[2].matched &&
      match[3].matched) {
    return match[1].str() + "/multiband/sigins/" + match[2].str() + "/oscs/" + match[3].str();
  }
  return gridNode;
}

// Normalising comes first so that the device is split off a path in which it is an element of its
// own. What remains in gridNode_ is relative to the device: without a device, "/oscs/0/freq"
// becomes "oscs/0/freq".
void WmbSweeperNodes::onGridNodeChanged() {
  gridNode_ = normalizeMultibandGridNode(gridNode_);
  const std::string device = extractDeviceFromPath(gridNode_);
  if (!device.empty()) {
    // A device named in the grid node takes the place of the device list entered before.
    device_->setString(DeviceSerial(device).toLowercaseString());
    gridNode_ = stripDevicePrefix(gridNode_);
  } else if (!gridNode_.empty() && gridNode_.front() == '/') {
    gridNode_.erase(0, 1);
  }
  constParameters_.gridNodeAssignments =
      makeGridNodeAssignments(constParameters_.gridPoints, gridNode_, centerFrequencyBands());
  onParameterChanged();
}

void WmbSweeperNodes::onGridChanged() {
  if (start_->getDouble() <= 0 || stop_->getDouble() <= 0) {
    // A logarithmic grid cannot reach a limit at or below zero.
    xMapping_->set(std::int64_t{0}, true);
  }
  // Points and assignments are built in locals and moved in only when both exist. If either step
  // throws, the previous grid and its assignments stay together unchanged.
  std::vector<double> points = makeGridPoints();
  GridNodeAssignments assignments =
      makeGridNodeAssignments(points, gridNode_, centerFrequencyBands());
  constParameters_.gridPoints = std::move(points);
  constParameters_.gridNodeAssignments = std::move(assignments);
  onParameterChanged();
}

// The mapping spaces the points between start and stop, then the scan mode puts them into the
// order in which they are measured. An unknown mapping or scan throws instead of falling back to a
// default.
std::vector<double> WmbSweeperNodes::makeGridPoints() const {
  const double start = start_->getDouble();
  const double stop = stop_->getDouble();
  const auto count = static_cast<std::uint64_t>(sampleCount_->getInt());
  std::vector<double> raw;
  switch (xMapping_->getInt()) {
    case 0:
      raw = makeLinearGrid(start, stop, count);
      break;
    case 1:
      raw = makeLogarithmicGrid(start, stop, count);
      break;
    default:
      BOOST_THROW_EXCEPTION(QVAPIException("Unknown xmapping."));
  }
  switch (constParameters_.scan) {
    case 0:
      return raw;
    case 1:
      return makeBinaryScanOrder(raw);
    case 2:
      return makeBidirectionalScanOrder(raw);
    case 3:
      return makeReverseScanOrder(raw);
    default:
      BOOST_THROW_EXCEPTION(QVAPIException("Unknown scan."));
  }
}

void WmbSweeperNodes::onSettlingTc() {
  const double inaccuracy = settlingTcToInaccuracy(settlingTc_->getDouble());
  settlingInaccuracy_->set(inaccuracy, true);
  // The planner takes the converted value itself: a few time constants give
  // an inaccuracy above what "settling/inaccuracy" can show.
  settling_.setInaccuracy(inaccuracy);
  onParameterChanged();
}

// The reverse of onSettlingTc(): shows the current inaccuracy as a number of time constants. Order
// 0 describes no filter to calculate with, so the displayed value is then left alone.
void WmbSweeperNodes::syncSettlingTc() {
  const std::int64_t order = order_->getInt();
  if (order != 0) {
    settlingTc_->set(DemodulatorFilter{static_cast<std::uint64_t>(order)}.settlingTimeFactor(
                         settlingInaccuracy_->getDouble()),
                     true);
  }
}

// Every path is recorded, but only demodulator sample paths reach the planner. Unlike a parameter
// change, this does not pass through onParameterChanged().
void WmbSweeperNodes::addSubscribedPath(const std::string& path) {
  constParameters_.subscribedPaths.insert(path);
  const DeviceSerial serial = DeviceSerial::fromPath(path);
  if (addDevice(serial)) {
    logUnlistedDeviceSubscription(path, serial);
  }
  if (const auto index = parseDemodulatorSamplePath(path)) {
    demodulators_.addDemodulator(serial, *index);
  }
}

// The device stays in the set of devices even when its last path goes; only a change of the device
// parameter clears that set.
void WmbSweeperNodes::removeSubscribedPath(const std::string& path) {
  constParameters_.subscribedPaths.erase(path);
  if (const auto index = parseDemodulatorSamplePath(path)) {
    demodulators_.removeDemodulator(DeviceSerial(extractDeviceFromPath(path)), *index);
  }
}

void WmbSweeperNodes::clearSubscribedPaths() {
  constParameters_.subscribedPaths.clear();
  demodulators_.clearDemodulators();
}

bool WmbSweeperNodes::consumeClearHistory() {
  if (clearHistory_->getInt() == 0) {
    return false;
  }
  clearHistory_->setInt(0);
  return true;
}

// Index 0 starts the timing and gives a forecast from the settings; later indices extrapolate from
// the time measured. An equal index does not signal twice, so a sweep that restarts at 0 straight
// after 0 is timed anew only if the value was forgotten in between.
void WmbSweeperNodes::updateRemainingTime(std::uint64_t index) {
  const auto points = static_cast<double>(constParameters_.gridPoints.size());
  const std::int64_t now = clock_();
  double estimate = 0.0;
  if (index == 0) {
    sweepStart_ = now;
    // The slowest demodulator sets the averaging time. With no properties published yet this stays
    // 0, and only the fixed averaging time counts.
    double maxTc = 0.0;
    if (parameters_.demodulatorProperties.hasValue()) {
      for (const auto& entry : parameters_.demodulatorProperties.get()) {
        maxTc = std::max(maxTc, entry.second.timeConstant);
      }
    }
    const double settlingTime =
        parameters_.settlingTime.hasValue() ? parameters_.settlingTime.get() : 0.0;
    const double averaging =
        std::max(constParameters_.averagingTime, constParameters_.averagingTc * maxTc);
    // With 100 points, 0.01 s settling, 0.001 s averaging time, 5 time constants and a slowest one
    // of 0.002 s, averaging is max(0.001, 0.01) = 0.01 s and the forecast 100 * 0.02 = 2 s.
    estimate = points * (settlingTime + averaging);
    if (estimate == 0.0) {
      estimate = kNoEstimate;
    }
  } else {
    const double elapsed = static_cast<double>(now - sweepStart_) / 1e9;
    // The index equals the number of points already finished. At index 25 of 100 after 5 s, a
    // point took 0.2 s and the 75 left need 15 s.
    estimate = elapsed / static_cast<double>(index) * (points - static_cast<double>(index));
  }
  remainingTime_->setDouble(estimate);
}

}  // namespace qvn
