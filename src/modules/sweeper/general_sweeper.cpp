/*
 * Ties the sweep parameters, the swept devices and the reading of results together. Parameter
 * changes run handlers that bring dependent settings back into agreement (start with stop,
 * bandwidth with its control mode, settling factor with inaccuracy), write corrections back and
 * restart a running sweep. Subscribing to a sample node marks its unit in the record of its device
 * and adds an unlisted device to the list. A read during a sweep lends the caller's tree to the
 * worker under transferMutex_ and waits until it is filled; after the sweep, reads take the
 * results directly under resultMutex_.
 */
#include "modules/sweeper/general_sweeper.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/regex.hpp>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/threading/interruption.hpp"
#include "modules/framework/unit_number.hpp"
#include "modules/sweeper/device_lists.hpp"
#include "modules/sweeper/general_sweeper_internal.hpp"
#include "modules/sweeper/settling_conversion.hpp"
#include "modules/sweeper/sweeper_parameters.hpp"
#include "modules/sweeper/sweeper_save.hpp"
#include "paths/device_serial.hpp"
#include "paths/node_path.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

using general_sweeper::devicePath;
using general_sweeper::isOscillatorFrequency;
using general_sweeper::nepOfOrder;
using general_sweeper::settlingFactor;
using general_sweeper::steadyNanoseconds;

// 2^-48: the oscillators' frequency word.
constexpr double kFrequencyWordStep = 1.0 / 281474976710656.0;
// Reads wait in slices so that Ctrl-C reaches a waiting caller.
constexpr std::chrono::milliseconds kReadSlice{100};

// The sample nodes whose unit indices the sweeper tracks.
enum class Unit { boxcar, imp, demod, none };

// `index` is written only on a match, so callers preset it. The whole path has to fit, with
// lower-case names and the device in front: /dev100/demods/3/sample gives Unit::demod and 3,
// /dev100/demods/3/rate gives Unit::none.
Unit matchUnit(const std::string& path, std::uint64_t& index) {
  static const boost::regex boxcar(R"((/dev[0-9]+/boxcars/([0-9]+)/)sample$)");
  static const boost::regex imp(R"((/dev[0-9]+/imps/([0-9]+)/)sample$)");
  static const boost::regex demod(R"((/dev[0-9]+/demods/([0-9]+)/)sample$)");
  const std::pair<const boost::regex*, Unit> patterns[] = {
      {&boxcar, Unit::boxcar}, {&imp, Unit::imp}, {&demod, Unit::demod}};
  for (const auto& [pattern, unit] : patterns) {
    boost::smatch match;
    if (boost::regex_match(path, match, *pattern) && match[1].matched && match[2].matched) {
      index = parseUnitNumber(match[2].str());
      return unit;
    }
  }
  return Unit::none;
}

}  // namespace

// Takes the node path without its device and one digit only: oscs/0/freq passes,
// /dev100/oscs/0/freq and oscs/12/freq do not. The answer decides whether the devices' frequency
// limits apply to start and stop.
bool general_sweeper::isOscillatorFrequency(const std::string& gridNode) {
  static const boost::regex oscFreq("oscs/[0-9]/freq");
  return boost::regex_match(gridNode, oscFreq);
}

GeneralSweeper::GeneralSweeper(const std::string& name, threading::ExceptionCarrier& carrier,
                               ClientSession& session, const std::string& baseDirectory,
                               const std::string& saveText)
    : BasicCoreModule(name, carrier, session, baseDirectory, saveText) {
  using namespace sweeper_params;
  moduleSave_ = makeSweeperSave(*this, carrier, saveText_, &baseDirectory_, name);
  const auto restart = [this] { restartOnChange(); };
  auto real = [this](const DoubleRecord& record) {
    return ModuleParamBuilder::fromDoubleRecord(paramFactory(), record);
  };
  auto integer = [this](const IntRecord& record) {
    return ModuleParamBuilder::fromIntRecord(paramFactory(), record);
  };
  auto text = [this](const ModuleStringRecord& record) {
    return ModuleParamBuilder::fromStringRecord(paramFactory(), record);
  };
  deviceParam_ = text(kDevice).bindString(&deviceList_).onChange([this] { onChangeDevice(); })
                     .makeString();
  gridnodeParam_ = text(kGridNode).bindString(&gridNode_).onChange([this] {
    onChangeGridNode();
  }).makeString();
  real(kStart).bindDouble(&start_).onChange([this] { onChangeStart(); }).makeDoubleInto(
      startParam_);
  real(kStop).bindDouble(&stop_).onChange([this] { onChangeStop(); }).makeDoubleInto(stopParam_);
  integer(kLoopCount).bindUInt(&loopCount_).onChange(restart).makeInt();
  integer(kEndless).bindBool(&endless_).makeInt();
  integer(kSampleCount).bindUInt(&sampleCount_).onChange(restart).makeInt();
  real(kSettlingTime).bindDouble(&settlingTime_).onChange(restart).makeDouble();
  real(kSettlingTc).bindDouble(&settlingTc_).onChange([this] { onChangeSettlingTc(); })
      .makeDoubleInto(settlingTcParam_);
  real(kSettlingInaccuracy).bindDouble(&settlingInaccuracy_).onChange([this] {
    onChangeSettlingInaccuracy();
  }).makeDoubleInto(settlingInaccuracyParam_);
  // Mapping, order, bandwidth and bandwidth control are not bound to their members. Their handlers
  // fetch the value themselves and can still compare it with the old one in the member, so the
  // members need their defaults set by hand here.
  xMapping_ = kXMapping.defaultValue;
  integer(kXMapping).onChange([this] { onChangeXMapping(); }).makeIntInto(xmappingParam_);
  integer(kPhaseUnwrap).bindBool(&phaseUnwrap_).onChange(restart).makeInt();
  integer(kScan).bindInt(&scan_).onChange(restart).makeInt();
  order_ = kOrder.defaultValue;
  integer(kOrder).onChange([this] { onChangeOrder(); }).makeIntInto(orderParam_);
  bandwidth_ = kBandwidth.defaultValue;
  real(kBandwidth).onChange([this] { onChangeBandwidth(); }).makeDoubleInto(bandwidthParam_);
  real(kMaxBandwidth).bindDouble(&maxBandwidth_).onChange(restart).makeDouble();
  integer(kBandwidthOverlap).bindBool(&bandwidthOverlap_).onChange(restart).makeInt();
  real(kOmegaSuppression).bindDouble(&omegaSuppression_).onChange(restart).makeDouble();
  real(kAveragingTc).bindDouble(&averagingTc_).onChange(restart).makeDouble();
  integer(kAveragingSample).bindUInt(&averagingSamples_).onChange(restart).makeInt();
  real(kAveragingTime).bindDouble(&averagingTime_).onChange(restart).makeDouble();
  bandwidthControl_ = kBandwidthControl.defaultValue;
  integer(kBandwidthControl).onChange([this] { onChangeBandwidth(); })
      .makeIntInto(bandwidthControlParam_);
  integer(kSincFilter).bindBool(&sincFilter_).onChange(restart).makeInt();
  integer(kClearHistory).bindBool(&clearHistory_).onChange(restart).makeIntInto(
      clearHistoryParam_);
  integer(kHistoryLength).bindUInt(&historyLength_).makeInt();
  real(kRemainingTime).makeDoubleInto(remainingTimeParam_);
  integer(kAwgControl).bindBool(&awgControl_).onChange(restart).makeIntInto(awgControlParam_);
  integer(kFilterMode).bindInt(&filterMode_).makeInt();
}

GeneralSweeper::~GeneralSweeper() = default;

void GeneralSweeper::onStart() {
  setPriorityOfCurrentThread(2);
  moduleSave_->start();
}

void GeneralSweeper::saveHook(const std::string& fileName) { requestSave(fileName); }

void GeneralSweeper::saveResultsHook(const PathNodeMap& results, const std::string& fileName,
                                     const SaveSettings& settings, const DeviceType& deviceType) {
  moduleSave_->saveResults(results, fileName, settings, deviceType);
}

void GeneralSweeper::readSpecifics(PathNodeMap& out) {
  if (finished_) {
    std::lock_guard<std::mutex> lock(resultMutex_);
    // The flag works once: it is cleared as soon as the history has been emptied, so later reads
    // leave newer history alone.
    if (clearHistory_) {
      results_.resizeHistory(0);
      clearHistory_ = false;
    }
    results_.transferTo(out, false);
    return;
  }
  std::unique_lock<std::mutex> lock(transferMutex_);
  if (isStopped()) {
    if (endedLeavingResults()) {
      // No worker will hand the sweep over: the caller takes it as it stands.
      std::lock_guard<std::mutex> results(resultMutex_);
      results_.transferTo(out, false);
    }
    return;
  }
  // The caller's tree goes in whole and is swapped back once the worker has filled it, which
  // spares a copy.
  std::swap(out, transferTree_);
  transferRequested_ = true;
  auto deadline = std::chrono::steady_clock::now() + readTimeout_;
  bool timedOut = false;
  // A worker that an error ends serves no read: waiting for it would cost
  // the whole time-out and bring nothing.
  while (!transferDone_ && !(isStopped() && endedByError())) {
    threading::checkInterruption();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      timedOut = true;
      break;
    }
    // With a readTimeout_ of 250 ms and no signal the waits are about 100, 100 and 50 ms, and the
    // next round finds the deadline passed.
    const auto slice = std::min<std::chrono::steady_clock::duration>(kReadSlice, deadline - now);
    // A wake-up without a finished transfer starts the time-out again, so the limit counts from
    // the last signal and not from the start of the read.
    if (transferCondition_.wait_for(lock, slice) == std::cv_status::no_timeout && !transferDone_) {
      deadline = std::chrono::steady_clock::now() + readTimeout_;
    }
  }
  if (isStopped()) {
    logging::LogRecord(logging::warning) << "Thread exited during transfer lock of sweeper.";
  } else if (timedOut) {
    BOOST_THROW_EXCEPTION(QVAPIException("Timeout during read."));
  }
  // Noted before the flag is cleared for the next read, as the error check below still needs it.
  const bool served = transferDone_;
  transferDone_ = false;
  std::swap(out, transferTree_);
  if (!served && isStopped() && endedByError()) {
    // As for any call after it, the worker's error comes first; the read
    // after it brings the sweep.
    transferRequested_ = false;
    checkStateQuery("read");
  }
}

double GeneralSweeper::doProgress() { return progressFraction_; }

bool GeneralSweeper::doChangedSince(std::uint64_t& lastTimestamp) {
  std::uint64_t version = 0;
  {
    std::lock_guard<std::mutex> lock(remainingTimeMutex_);
    // After a refresh the counter stands at 1; the next ten calls see 1 to 10, the eleventh sees
    // 11 and refreshes again. The parameter thus keeps counting down between two estimates.
    if (remainingTimeTracked_ && !finished_ && changedSinceCalls_ > 10) {
      const double elapsed =
          static_cast<double>(steadyNanoseconds() - remainingTimeUpdated_) / 1e9;
      if (remainingTime_ > elapsed) {
        remainingTimeParam_->setDouble(timeEstimateFactor_ * remainingTime_ - elapsed);
        // The refreshed time is a change of its own: without a new version a caller polling for
        // changes would not be told of it.
        ++dataVersion_;
      }
      changedSinceCalls_ = 0;
    }
    ++changedSinceCalls_;
    version = dataVersion_;
  }
  return changedSince(lastTimestamp, version);
}

// Parameter rules.

void GeneralSweeper::setStart(double value) {
  start_ = value;
  startParam_->setDouble(value);
}

void GeneralSweeper::setStop(double value) {
  stop_ = value;
  stopParam_->setDouble(value);
}

void GeneralSweeper::setBandwidth(double value) {
  bandwidth_ = value;
  bandwidthParam_->setDouble(value);
}

// Handles both the bandwidth and its control mode, where 1 is fixed and 2 is auto. Whether to
// restart is decided from the values as set, before the corrections below.
void GeneralSweeper::onChangeBandwidth() {
  const std::int64_t oldControl = bandwidthControl_;
  bandwidthControl_ = bandwidthControlParam_->getInt();
  bool changed = oldControl != bandwidthControl_;
  const double oldBandwidth = bandwidth_;
  bandwidth_ = bandwidthParam_->getDouble();
  // Only in fixed mode does a different bandwidth alone restart the sweep; otherwise it takes a
  // change of mode.
  if (bandwidthControl_ == 1) {
    changed = changed || doubleValueChanged(oldBandwidth, bandwidth_);
  }
  if (start_ <= 0 || stop_ <= 0) {
    if (gridIsOscFreq_) {
      forceFixedBandwidth();
    }
    forceMinimalBandwidth();
    forceLinearMapping();
  } else {
    // Leaving auto mode with a bandwidth of 0 sets 10 Hz first; otherwise the next test would find
    // 0 and switch straight back to auto. If the mode stays 1 and the bandwidth is set to 0, this
    // step is passed over and the next one does switch to auto.
    if (oldControl == 2 && bandwidthControl_ != 2 && bandwidth_ <= 0) {
      setBandwidth(10);
    }
    if (bandwidth_ <= 0 && bandwidthControl_ != 2) {
      logging::LogRecord(logging::warning)
          << "Bandwidth is smaller or equal to zero. Will switch to auto bandwidth mode. "
          << "Set the bandwidth to a positive value to avoid this message.";
      bandwidthControl_ = 2;
      bandwidthControlParam_->setInt(2);
    }
  }
  if (changed) {
    restartIfRunning();
  }
}

void GeneralSweeper::onChangeOrder() {
  const std::int64_t oldOrder = order_;
  order_ = orderParam_->getInt();
  // nepOfOrder converts both ways: with the old order it turns the bandwidth into a time constant,
  // with the new order that time constant into a bandwidth. An old order of 0 gives nothing to
  // convert from.
  if (bandwidthControl_ == 1 && order_ != oldOrder && oldOrder != 0) {
    if (order_ != 0) {
      // The fixed bandwidth keeps its time constant.
      setBandwidth(nepOfOrder(order_, nepOfOrder(oldOrder, bandwidth_)));
    }
  } else if (order_ == oldOrder) {
    return;
  }
  if (order_ != 0) {
    // The inaccuracy stays as it was; how many time constants it takes to reach it depends on the
    // order.
    settlingTc_ = settlingFactor(order_, settlingInaccuracy_);
    settlingTcParam_->setDouble(settlingTc_);
  }
  restartIfRunning();
}

// The two settling parameters describe one setting, and the handler of each recalculates the
// other. With order 0 the factor cannot be derived and is left as it is.
void GeneralSweeper::onChangeSettlingInaccuracy() {
  if (order_ != 0) {
    settlingTc_ = settlingFactor(order_, settlingInaccuracy_);
    settlingTcParam_->setDouble(settlingTc_);
  }
}

void GeneralSweeper::onChangeSettlingTc() {
  settlingInaccuracy_ = settlingTcToInaccuracy(settlingTc_);
  settlingInaccuracyParam_->setDouble(settlingInaccuracy_);
  restartIfRunning();
}

void GeneralSweeper::onChangeXMapping() {
  const std::int64_t old = xMapping_;
  xMapping_ = xmappingParam_->getInt();
  // The value as set, kept before a forced return to linear. With start at -5, old mapping 0 and
  // new mapping 1, the mapping ends at 0 again, yet 1 differs from 0 and the sweep restarts.
  const std::int64_t read = xMapping_;
  if (start_ <= 0 || stop_ <= 0) {
    forceLinearMapping();
  }
  if (read != old) {
    restartIfRunning();
  }
}

void GeneralSweeper::forceMinimalBandwidth() {
  if (bandwidth_ > 0) {
    return;
  }
  logging::LogRecord(logging::warning)
      << "When using negative frequencies a bandwidth setting smaller "
      << "or equal to zero is not supported. Will force a minimal bandwidth of 10Hz. "
      << "Set the bandwidth to a positive value to avoid this message.";
  setBandwidth(10);
}

// Replaces auto mode alone and leaves the bandwidth value as it is, which is why both callers go
// on to forceMinimalBandwidth.
void GeneralSweeper::forceFixedBandwidth() {
  if (bandwidthControl_ != 2) {
    return;
  }
  logging::LogRecord(logging::warning)
      << "For negative or zero frequencies auto bandwidth mode is not supported. "
      << "Will switch to fixed bandwidth mode.";
  bandwidthControl_ = 1;
  bandwidthControlParam_->setInt(1);
}

void GeneralSweeper::forceLinearMapping() {
  if (xMapping_ != 1) {
    return;
  }
  logging::LogRecord(logging::warning) << "For negative grid values only linear sweeps are "
                                          "supported. Will switch to linear mode.";
  xMapping_ = 0;
  xmappingParam_->setInt(0);
}

// The edge just changed stays where it can, and the other moves 0.01 beyond it: start 100 with
// stop 50 gives stop 100.01.
void GeneralSweeper::fixStartStopOrder(bool startChanged) {
  if (start_ < stop_) {
    return;
  }
  if (startChanged) {
    stop_ = start_ + 0.01;
    // At the upper limit there is no room above, so both edges move: with a maximum of 1000, start
    // 1000 would need stop 1000.01 and becomes 999.99 with stop 1000.
    if (gridIsOscFreq_ && stop_ > maxFrequency_) {
      stop_ = maxFrequency_;
      setStart(maxFrequency_ - 0.01);
    }
    setStop(stop_);
    logging::LogRecord(logging::warning)
        << "Sweep start value greater than or equal to stop value. Will adjust stop value.";
  } else {
    start_ = stop_ - 0.01;
    if (gridIsOscFreq_ && start_ < minFrequency_) {
      start_ = minFrequency_;
      setStop(minFrequency_ + 0.01);
    }
    setStart(start_);
    logging::LogRecord(logging::warning)
        << "Sweep stop value less than or equal to start value. Will adjust start value.";
  }
}

// Acts only when the grid is an oscillator frequency, since the limits read from the devices are
// frequencies.
void GeneralSweeper::clampToDeviceLimits(bool isStart) {
  if (!gridIsOscFreq_) {
    return;
  }
  const double value = isStart ? start_ : stop_;
  double clamped = value;
  bool tooSmall = false;
  // With negative frequencies the limits apply to the magnitude and the sign is kept: for a
  // minimum of 1, -0.5 becomes -1 and 0 becomes 1, which leaves a gap around zero.
  if (negativeFrequencySupported_) {
    if (minFrequency_ > std::fabs(value)) {
      clamped = value < 0 ? -minFrequency_ : minFrequency_;
      tooSmall = true;
    } else if (std::fabs(value) > maxFrequency_) {
      clamped = value < 0 ? -maxFrequency_ : maxFrequency_;
    }
  } else if (isStart ? value < minFrequency_ : minFrequency_ > std::fabs(value)) {
    // Without negative frequencies a value that is too small becomes 10 Hz, not the minimum: a
    // start of -5 gives 10.
    clamped = 10;
    tooSmall = true;
  } else if (value > maxFrequency_) {
    clamped = maxFrequency_;
  }
  if (clamped == value) {
    return;
  }
  const char* which = isStart ? "start" : "stop";
  logging::LogRecord(logging::warning)
      << "Sweep " << which << " value " << (tooSmall ? "smaller than minimal" : "larger than maximal")
      << " possible frequency. Will adjust " << which << " value.";
  if (isStart) {
    setStart(clamped);
  } else {
    setStop(clamped);
  }
}

void GeneralSweeper::onChangeStart() { onChangeStartOrStop(true); }

void GeneralSweeper::onChangeStop() { onChangeStartOrStop(false); }

// The order of steps matters: clamping first gives fixStartStopOrder a value within the limits,
// and only after both is it settled whether an edge lies at or below zero.
void GeneralSweeper::onChangeStartOrStop(bool isStart) {
  clampToDeviceLimits(isStart);
  fixStartStopOrder(isStart);
  if (start_ <= 0 || stop_ <= 0) {
    forceLinearMapping();
    if (gridIsOscFreq_) {
      forceFixedBandwidth();
    }
    forceMinimalBandwidth();
  }
  restartIfRunning();
}

// Devices.

void GeneralSweeper::onChangeDevice() {
  if (!deviceList_.empty()) {
    readDeviceList(true);
  }
  restartIfRunning();
}

std::vector<DeviceRecord>::iterator GeneralSweeper::findDeviceRecord(const std::string& serial) {
  return std::find_if(devices_.begin(), devices_.end(), [&](const DeviceRecord& record) {
    return boost::algorithm::iequals(record.serial, serial);
  });
}

// Keeps the existing records and with them their subscription marks, which onSubscribe needs when
// it appends a device to the list.
void GeneralSweeper::onDeviceListChange() { readDeviceList(false); }

void GeneralSweeper::readDeviceList(bool discardRecords) {
  logging::LogRecord(logging::debug) << "Device list change: " << deviceList_;
  const std::vector<std::string> serials = splitDevices(deviceList_);
  std::vector<DeviceType> types = deviceTypesOf(serials, session());
  const DeviceFamilySet families = deviceFamiliesOf(types);
  for (const DeviceFamily f : families) {
    if (!isGeneralSweeperFamily(f)) {
      throwUnsupportedFamiliesChange(deviceFamiliesOf(deviceTypes_), families);
    }
  }
  // Only an accepted list replaces what the sweeper knows of its devices.
  deviceTypes_ = std::move(types);
  if (discardRecords) {
    devices_.clear();
  }
  for (const std::string& serial : serials) {
    if (findDeviceRecord(serial) == devices_.end()) {
      devices_.emplace_back();
      devices_.back().serial = serial;
    }
  }
  negativeFrequencySupported_ = true;
  // The limits are merged to suit all devices that answer: largest minimum, smallest maximum, and
  // negative frequencies only if each supports them. Maxima of 5 MHz and 50 MHz give 5 MHz.
  bool first = true;
  for (DeviceRecord& record : devices_) {
    record.timeBase = session().getTimeBase("/" + record.serial + "/");
    // Twice the clock rate divided by 2^48: a clock of 210 MHz gives 4.2e8 / 2.815e14, about
    // 1.49e-6 Hz.
    record.frequencyResolution = 2 / record.timeBase * kFrequencyWordStep;
    record.family = getDeviceType(session(), record.serial).family();
    record.isKrt = record.isKrt || record.family == family::krt;
    // This family derives its resolution from the sample clock node and not from the time base, so
    // the value above is replaced.
    if (record.family == family::norax) {
      record.frequencyResolution =
          session().getDouble(devicePath(record.serial, "raw/system/sampleclk")) * 2 *
          kFrequencyWordStep;
    }
    try {
      const auto property = [&](const char* name) {
        return devicePath(record.serial, std::string("system/properties/") + name);
      };
      const double minFreq = session().getDouble(property("minfreq"));
      minFrequency_ = first ? minFreq : std::max(minFrequency_, minFreq);
      const double maxFreq = session().getDouble(property("maxfreq"));
      maxFrequency_ = first ? maxFreq : std::min(maxFrequency_, maxFreq);
      const bool negative = session().getInt(property("negativeFreq")) != 0;
      negativeFrequencySupported_ = first ? negative : negativeFrequencySupported_ && negative;
      const double minTc = session().getDouble(property("mintimeconstant"));
      minTimeConstant_ = first ? minTc : std::max(minTimeConstant_, minTc);
      // Cleared only after all four properties were read, so when the first device fails partway
      // the next one sets the limits afresh instead of being merged with half a set.
      first = false;
    } catch (const Exception& e) {
      logging::LogRecord(logging::warning)
          << e.what()
          << " This warning is most likely triggered due an outdated Orvion Data Server version.";
    }
    logging::LogRecord(logging::debug) << "Frequency resolution (" << record.serial
                                       << "): " << record.frequencyResolution << "Hz";
  }
  if (maxFrequency_ < stop_) {
    setStop(maxFrequency_);
  }
  logging::LogRecord(logging::debug) << "Max frequency: " << maxFrequency_
                                     << "Hz, min timeconstant: " << minTimeConstant_ << "s";
}

void GeneralSweeper::onChangeGridNode() {
  const std::string text = gridnodeParam_->getString();
  const std::string device = extractDeviceFromPath(text);
  // A device named in the path replaces the device list. gridNode_ keeps only the part after it,
  // since a serial is put in front again wherever the node is used.
  if (!device.empty()) {
    deviceParam_->setString(device);
  }
  gridNode_ = stripDevicePrefix(text);
  static const boost::regex valid("^[a-z0-9\\/]+$");
  // Upper-case letters, wildcards and an empty path fail here; the error quotes the text as given.
  if (!boost::regex_match(gridNode_, valid)) {
    BOOST_THROW_EXCEPTION(ApiNotFoundException(text));
  }
  gridIsOscFreq_ = isOscillatorFrequency(gridNode_);
  static const boost::regex awgTrigger("^awgs/[0-9]/sweep/awgtrigs/([0-3])$");
  boost::smatch match;
  gridIsAwgTrigger_ = boost::regex_match(gridNode_, match, awgTrigger);
  if (gridIsAwgTrigger_) {
    if (!awgControl_) {
      awgControl_ = true;
      awgControlParam_->setInt(1);
    }
    fastMode_ = false;
    // Triggers 0 to 3 map to bits 10 to 13: awgtrigs/2 gives 1 << 12 = 4096. Other grid nodes use
    // 1024, the bit of trigger 0.
    awgTriggerMask_ = 1u << (10 + std::stoi(match[1].str()));
  } else {
    awgTriggerMask_ = 1024;
  }
  restartIfRunning();
}

void GeneralSweeper::asyncSetDoubleOnDevices(const std::string& relativePath, double value) {
  for (const DeviceRecord& record : devices_) {
    session().asyncSetDouble(devicePath(record.serial, relativePath), value);
  }
}

void GeneralSweeper::asyncSetIntOnDevices(const std::string& relativePath, std::int64_t value) {
  for (const DeviceRecord& record : devices_) {
    session().asyncSetInt(devicePath(record.serial, relativePath), value);
  }
}

void GeneralSweeper::echoDevices() {
  for (const DeviceRecord& record : devices_) {
    session().echoDevice(record.serial);
  }
}

// probeMinTimeConstant reads the node back right after the write, so the value must have reached
// the device first. A KRT gets a plain set followed by an echo, other devices a synchronous set.
void GeneralSweeper::setDoubleAndWait(const DeviceRecord& record, const std::string& path,
                                      double value) {
  if (record.isKrt) {
    session().setDouble(NodePath(path), value);
    session().echoDevice(record.serial);
  } else {
    session().syncSetDouble(NodePath(path), value);
  }
}

// Finds the limit by trial: it asks for 1e-12 s, meant to be too small, and reads back what the
// device made of it. Answers of 3e-8 s and 1e-7 s give 1e-7 s, the value that suits both devices;
// without devices the result is 0.
double GeneralSweeper::probeMinTimeConstant(std::uint64_t demod) {
  double smallest = 0;
  for (const DeviceRecord& record : devices_) {
    const std::string path =
        "/" + record.serial + "/demods/" + std::to_string(demod) + "/timeconstant";
    // Has to be settled before the probe overwrites the node. With an order set, the node goes to
    // the time constant of the current bandwidth, not to its former value.
    const double restore =
        order_ != 0 ? nepOfOrder(order_, bandwidth_) : session().getDouble(NodePath(path));
    setDoubleAndWait(record, path, 1e-12);
    smallest = std::max(smallest, session().getDouble(NodePath(path)));
    setDoubleAndWait(record, path, restore);
  }
  return smallest;
}

void GeneralSweeper::prepareCurrentInputs() {
  for (const DeviceRecord& record : devices_) {
    if (record.family == family::krt) {
      continue;
    }
    // The try spans all steps of one device: the first that fails skips the rest for it, and the
    // loop goes on with the next device.
    try {
      // The current range and the min/max reset are set before the first point only; the autorange
      // requests below follow the plan's range step on later points too.
      if (pointsDone_ == 0) {
        if (record.family == family::tv) {
          session().setDouble(devicePath(record.serial, "currins/0/range"), 1e-6);
        }
        session().setInt(devicePath(record.serial, "raw/impedance/minmaxreset"), 1);
      }
      if (plan_.rangeStep.currentInput) {
        session().setInt(devicePath(record.serial, "currins/0/autorange"), 1);
      }
      if (plan_.rangeStep.voltageInput) {
        session().setInt(devicePath(record.serial, "sigins/0/autorange"), 1);
      }
    } catch (const Exception&) {
      // A device without these inputs has nothing to prepare.
    }
  }
}

namespace {

constexpr const char* kNoUnitSettings = "The sweeper keeps no settings for this unit.";

// The states are read by position: a listed number no device has would stand
// for a unit after the last real one, whose nodes do not exist.
bool isCountedUnit(const std::string& listed, const std::string& branch) {
  // Without a '/' rfind returns npos, and npos + 1 is 0, so the whole text is taken as the name.
  const std::string name = listed.substr(listed.rfind('/') + 1);
  const bool numbered = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return c >= '0' && c <= '9';
  });
  return !numbered || unitNumberFits(parseUnitNumber(name), branch + name, kNoUnitSettings);
}

}  // namespace

std::size_t countDeviceUnits(ClientSession& session, const std::string& serial,
                             const std::string& unit) {
  const std::string branch = "/" + serial + "/" + unit + "/";
  const auto listed = session.listNodes(NodePaths{NodePath(branch)}, 0);
  return static_cast<std::size_t>(std::count_if(listed.begin(), listed.end(), [&](const std::string& s) {
    return !s.empty() && isCountedUnit(s, branch);
  }));
}

// Subscriptions.

std::optional<std::shared_ptr<ModuleSigInfo>> GeneralSweeper::onSubscribe(
    const PathSignalPair& pair, bool internal) {
  // Internal subscriptions are not booked as units. The result is a null pointer inside a filled
  // optional, here and on the other paths.
  if (internal) {
    return std::shared_ptr<ModuleSigInfo>();
  }
  const std::string path = pair.toString();
  const std::string device = extractDeviceFromPath(path);
  auto record = findDeviceRecord(device);
  // A node of an unlisted device extends the list: with dev100 listed, subscribing
  // /dev200/demods/0/sample sets it to dev100,dev200.
  if (record == devices_.end() && !device.empty()) {
    logUnlistedDeviceSubscription(path, DeviceSerial(device));
    std::vector<std::string> serials =
        deviceList_.empty() ? std::vector<std::string>() : splitDevices(deviceList_);
    serials.push_back(device);
    deviceParam_->setString(boost::algorithm::join(serials, ","));
    onDeviceListChange();
    // Looked up again, since adding a record may have moved the vector's elements and left the old
    // iterator invalid.
    record = findDeviceRecord(device);
  }
  if (record == devices_.end()) {
    return std::shared_ptr<ModuleSigInfo>();
  }
  std::uint64_t index = 0;
  const Unit unit = matchUnit(path, index);
  // Checked before the resizes below, which would otherwise allocate as many states as the number
  // in the path demands.
  if (unit != Unit::none &&
      !unitNumberFits(index, path, kNoUnitSettings)) {
    return std::shared_ptr<ModuleSigInfo>();
  }
  switch (unit) {
    case Unit::boxcar:
      if (index >= record->boxcars.size()) {
        // The vector is indexed by unit number, so subscribing unit 3 first creates entries 0 to 2
        // as well, not marked as subscribed.
        record->boxcars.resize(index + 1);
      }
      record->boxcars[index].subscribed = true;
      break;
    case Unit::imp:
      if (index >= record->imps.size()) {
        record->imps.resize(index + 1);
      }
      record->imps[index].subscribed = true;
      break;
    case Unit::demod: {
      if (index >= record->demods.size()) {
        record->demods.resize(index + 1);
      }
      record->demods[index].subscribed = true;
      const std::string serial = record->serial;
      // The order node comes along with the samples so that a changed filter order reaches the
      // sweeper; onUnsubscribe releases it again.
      performSubscribe("/" + serial + "/demods/" + std::to_string(index) + "/order", true);
      break;
    }
    case Unit::none:
      break;
  }
  return std::shared_ptr<ModuleSigInfo>();
}

void GeneralSweeper::onUnsubscribe(const PathSignalPair& pair, std::shared_ptr<ModuleSigInfo>&,
                                   bool internal) {
  const std::string path = pair.toString();
  // Comes before the test of `internal`, so the marks are cleared for internal calls too. Only
  // marks and grid paths go; the records stay.
  if (isRootWildcard(path)) {
    for (DeviceRecord& record : devices_) {
      record.anyControlled = false;
      for (auto& state : record.demods) {
        state.subscribed = false;
      }
      for (auto& state : record.imps) {
        state.subscribed = false;
      }
      for (auto& state : record.boxcars) {
        state.subscribed = false;
      }
      record.gridPath.clear();
    }
    return;
  }
  if (internal) {
    return;
  }
  const std::string device = extractDeviceFromPath(path);
  const auto record = findDeviceRecord(device);
  if (record == devices_.end()) {
    logging::LogRecord(logging::error)
        << (device.empty() ? "Tried to unsubscribe a node '" + path +
                                 "', but was not able to extract the device serial."
                           : "Tried to unsubscribe a node '" + path + "' of device '" + device +
                                 "' which is not found in the active device list.");
    return;
  }
  if (subscriptions_.count(pair.path) == 0) {
    // Never subscribed: nothing to release, and the sweep goes on.
    return;
  }
  const std::string serial = record->serial;
  std::uint64_t index = 0;
  const Unit unit = matchUnit(path, index);
  // A unit beyond the limit was never booked, nor its order node subscribed.
  switch (index < kUnitCountLimit ? unit : Unit::none) {
    case Unit::boxcar:
      // Unlike in onSubscribe the vector is not grown: a unit without an entry has no mark to
      // clear.
      if (index < record->boxcars.size()) {
        record->boxcars[index].subscribed = false;
      }
      break;
    case Unit::imp:
      if (index < record->imps.size()) {
        record->imps[index].subscribed = false;
      }
      break;
    case Unit::demod:
      if (index < record->demods.size()) {
        record->demods[index].subscribed = false;
      }
      performUnsubscribe("/" + serial + "/demods/" + std::to_string(index) + "/order", true);
      break;
    case Unit::none:
      break;
  }
  // Reached whichever unit the path names, or none. gridNode_ holds no device, so the serial is
  // put in front.
  performUnsubscribe("/" + serial + "/" + gridNode_, true);
}

}  // namespace qvn
