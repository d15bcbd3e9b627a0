/*
 * Sets up one sweep: it checks the parameters, reads from each device which demodulators and
 * impedance channels follow the swept node, settles the filters and turns the result into a plan.
 * resetState runs these steps in a fixed order, because each one fills members the next reads, and
 * the device records carry the per-channel state from step to step. The choice between fast and
 * synchronous mode falls early and steers the filter set-up, the read-back and the run
 * preparation. A refused parameter leaves by exception, while missing impedance or AWG nodes are
 * only logged. The last part holds helpers that write one value to each device, and the restart of
 * the AWG sweep.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/split.hpp>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "modules/sweeper/general_sweeper.hpp"
#include "modules/sweeper/general_sweeper_internal.hpp"
#include "nodedata/event_path.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

using general_sweeper::demodPath;
using general_sweeper::devicePath;
using general_sweeper::isOscillatorFrequency;
using general_sweeper::isUsed;
using general_sweeper::nepOfOrder;
using general_sweeper::settlingFactor;
using general_sweeper::steadyNanoseconds;

// Oscillator of each demodulator on devices without "oscselect" nodes.
constexpr std::uint64_t kKrtOscillators[] = {0, 0, 0, 1, 1, 1, 0, 1};
// Without oscselect nodes, demodulators 0 to 3 follow oscillator 0 and 4 to 7 follow oscillator 1.
constexpr std::uint64_t kOtherOscillators[] = {0, 0, 0, 0, 1, 1, 1, 1};
// Must equal the length of both tables above, as it is the bound checked before either is indexed.
constexpr std::size_t kTabledDemods = 8;
// At or below this every used demodulator is too slow to sweep with.
constexpr double kSlowestRate = 0.01;
constexpr double kForcedRate = 200;
// The automatic bandwidth starts here and is only lowered from it, so this is also its upper
// limit.
constexpr double kSyncBandwidth = 2000;
// Below this the sinc filter measures instead of the time constant.
constexpr double kSincBelow = 50;
// Bounds the loop that polls queued events before a synchronous sweep, so a steady stream of
// events cannot hold up the start.
constexpr std::size_t kDrainedEvents = 10;

// Being noreturn, it lets the callers go on as if the refused condition cannot hold, with no
// return after the call.
[[noreturn]] void refuse(const std::string& text) {
  BOOST_THROW_EXCEPTION(QVAPIException(text));
}

// The leaf comes without a leading slash and may itself be nested: serial "dev1", channel 0 and
// leaf "demod/rate" give "/dev1/imps/0/demod/rate".
std::string impPath(const std::string& serial, std::size_t imp, const char* leaf) {
  return "/" + serial + "/imps/" + std::to_string(imp) + "/" + leaf;
}

}  // namespace

// Scans upwards, so the lowest used index wins; that demodulator's order becomes the sweep's when
// the order is left at 0. An empty result means the device takes part with no used demodulator.
std::optional<std::uint64_t> firstUsedDemod(const DeviceRecord& record) {
  for (std::size_t i = 0; i < record.demods.size(); ++i) {
    if (isUsed(record.demods[i])) {
      return i;
    }
  }
  return std::nullopt;
}

// Runs the set-up under the executing_ flag, since subscribing the grid node inside resetState can
// ask for a restart and so lead back here. The nested call returns at once instead of starting the
// half-finished set-up again.
void GeneralSweeper::onExecute() {
  if (executing_) {
    return;
  }
  executing_ = true;
  try {
    resetState();
  } catch (...) {
    // The flag must fall on failure too; otherwise one refused sweep would turn each later
    // execution into an early return.
    executing_ = false;
    throw;
  }
  executing_ = false;
}

// Needs fastMode_ and each record's anyControlled, so it gives the right devices only after
// findControlledChannels. The pointers refer into devices_ and are valid only while that vector is
// not changed.
std::vector<const DeviceRecord*> GeneralSweeper::timingDevices() const {
  std::vector<const DeviceRecord*> timing;
  for (const DeviceRecord& record : devices_) {
    const bool measured =
        std::any_of(subscriptions_.begin(), subscriptions_.end(), [&](const auto& entry) {
          return entry.second.hasUser && boost::algorithm::iequals(entry.second.device, record.serial);
        });
    const bool confirms = fastMode_ && (record.anyControlled || record.family == family::norax);
    if (measured || confirms) {
      timing.push_back(&record);
    }
  }
  return timing;
}

// Only collects the serials; the check itself is the base class method of the same name, which has
// to be called with its class name because this one hides it.
void GeneralSweeper::requireOneTimeBase() {
  std::vector<std::string> serials;
  for (const DeviceRecord* record : timingDevices()) {
    serials.push_back(record->serial);
  }
  BasicCoreModule::requireOneTimeBase(
      serials, {"sweep", "the sweep can neither date its points nor wait for them to settle"});
}

// Takes the sweep from parameters to a plan. The order matters: channel states are sized before
// they are read, the mode is known before the filters are chosen, the filters are written before
// they are read back, and the plan exists before the run state is built from its grid.
void GeneralSweeper::resetState() {
  logging::LogRecord(logging::debug)
      << "Sweep execute, averaging " << averagingSamples_ << " samples " << averagingTime_
      << " s or " << averagingTc_ << " x tc, settling " << settlingTime_ << "s or " << settlingTc_
      << " x tc (" << settlingInaccuracy_ << ")";
  // Comes first so that a refused parameter leaves the channel states, the subscriptions and the
  // devices as they were.
  checkParameters();
  resetChannelStates();
  subscribeGridNode();
  // From the grid node itself: a refused grid node leaves the flag of the
  // one accepted before it.
  fastMode_ = isOscillatorFrequency(gridNode_);
  // May take fastMode_ back to false, so all the steps that depend on the mode, including the
  // clock check next, come after it.
  findControlledChannels();
  requireOneTimeBase();

  bool anyUsed = false;
  for (const DeviceRecord& record : devices_) {
    const auto used = firstUsedDemod(record);
    anyUsed = anyUsed || used.has_value();
    // Zero stands for a limit not known yet. The probe covers all devices in one go, so once it
    // gives a non-zero value the remaining devices skip it, and so do later executions while that
    // value stands. Manual bandwidth control never probes.
    if (minTimeConstant_ == 0 && used && bandwidthControl_ != 0) {
      minTimeConstant_ = probeMinTimeConstant(*used);
    }
  }
  const std::uint64_t order = chooseFilterOrder();
  if (fastMode_) {
    for (DeviceRecord& record : devices_) {
      if (!record.imps.empty()) {
        refreshAutoSuppress(record, 0);
      }
    }
  }
  orderInUse_ = order;
  // Only a first value: under manual bandwidth control, applyManualBandwidth replaces it with the
  // factor of the slowest settling demodulator.
  settlingFactor_ = settlingFactor(static_cast<std::int64_t>(order), settlingInaccuracy_);
  const double suppression = omegaSuppressionFactor(omegaSuppression_, order);
  // Can change bandwidth_ and settlingFactor_, which is why both are copied into the plan's inputs
  // and settings only further down.
  controlBandwidth(suppression);
  logging::LogRecord(logging::debug) << "Sweep fast: " << std::boolalpha << fastMode_
                                     << ", bandwidth control: " << bandwidthControl_
                                     << ", bw: " << bandwidth_;

  // Plans with what the devices report after the writes, not with what was asked for, so a value a
  // device adjusted is taken as it is.
  SweepPlanInputs inputs = readBackDemodulators();
  inputs.fastMode = fastMode_;
  inputs.order = orderInUse_;
  inputs.settlingFactor = settlingFactor_;
  inputs.omegaSuppression = suppression;
  inputs.minTimeConstant = minTimeConstant_;
  inputs.demodUsed = anyUsed;
  inputs.sweptOscillator = sweptOscillator_;
  inputs.twoTerminal = twoTerminal_;
  SweepPlanSettings settings;
  settings.start = start_;
  settings.stop = stop_;
  settings.samplecount = sampleCount_;
  settings.xmapping = xMapping_;
  settings.scan = scan_;
  settings.bandwidthcontrol = bandwidthControl_;
  settings.bandwidth = bandwidth_;
  settings.maxbandwidth = maxBandwidth_;
  settings.sincfilter = sincFilter_;
  settings.bandwidthoverlap = bandwidthOverlap_;
  settings.filtermode = filterMode_;
  settings.settlingTime = settlingTime_;
  settings.settlingInaccuracy = settlingInaccuracy_;
  settings.averagingTc = averagingTc_;
  settings.averagingSample = averagingSamples_;
  // prepareRunState reads plan_.grid and plan_.scanOrder, so the plan has to be stored before it
  // runs.
  plan_ = planSweep(settings, inputs, devices_, session());
  prepareRunState();
}

void GeneralSweeper::checkParameters() {
  // A list whose devices were never read has no records to sweep either.
  if (deviceList_.empty() || devices_.empty()) {
    refuse("Device has not been set. The parameter 'device' must be set to a device ID in order "
           "for the sweeper module to work.");
  }
  if (start_ >= stop_) {
    refuse("Sweep stop value is larger than start value.");
  }
  if (sampleCount_ < 2) {
    refuse("At least two samples must be recorded in a sweep.");
  }
  if (settlingTime_ < 0) {
    refuse("Sweep settling time must be equal or larger zero.");
  }
}

// Fits the channel lists to the units the server lists now. Resizing keeps the entries that
// remain, so an impedance channel's subscribed flag, which is not reset here, survives into this
// sweep; entries beyond the new count are dropped.
void GeneralSweeper::resetChannelStates() {
  for (DeviceRecord& record : devices_) {
    record.demods.resize(countDeviceUnits(session(), record.serial, "demods"));
    for (DemodState& demod : record.demods) {
      resetDemodulatorState(demod);
    }
    record.imps.resize(countDeviceUnits(session(), record.serial, "imps"));
    for (ImpState& imp : record.imps) {
      imp.enable = false;
      imp.controlled = false;
      // NaN marks a rate not read yet; readImpedanceChannels fills it for subscribed channels
      // only.
      imp.rate = std::numeric_limits<double>::quiet_NaN();
      imp.currentDemod = 0;
    }
    record.boxcars.resize(countDeviceUnits(session(), record.serial, "boxcars"));
    for (BoxcarState& boxcar : record.boxcars) {
      boxcar.enable = false;
    }
  }
}

// The sweep needs the grid node's own values from a norax device whose oscillator is swept and,
// with the sinc filter on, from each device. Other devices are skipped and keep their gridPath
// untouched.
void GeneralSweeper::subscribeGridNode() {
  for (DeviceRecord& record : devices_) {
    if (gridIsOscFreq_ && record.family == family::norax) {
      logging::LogRecord(logging::status) << "Device is an NORAX.";
    } else if (!sincFilter_) {
      continue;
    }
    if (gridNode_.empty()) {
      logging::LogRecord(logging::warning) << "Tried to subscribe to an empty grid node.";
      return;
    }
    record.gridPath = "/" + record.serial + "/" + gridNode_;
    const std::string path = record.gridPath;
    performSubscribe(path, true);
  }
}

// Finds which channels follow the swept oscillator, and keeps fast mode only if at least one
// device has such a channel. Without one, no sample could confirm a new value, so the sweep falls
// back to synchronous sets.
void GeneralSweeper::findControlledChannels() {
  bool anyDeviceControlled = false;
  for (DeviceRecord& record : devices_) {
    record.anyControlled = false;
    if (fastMode_) {
      std::vector<std::string> parts;
      boost::algorithm::split(parts, gridNode_, boost::algorithm::is_any_of("/"));
      // Takes the index from the second part: "oscs/3/freq" splits into "oscs", "3" and "freq" and
      // gives 3. At most 19 digits are accepted, and the largest such number, about 1.0e19, is
      // below the 64-bit limit of about 1.8e19, so stoull cannot overflow.
      const bool numbered = parts.size() >= 3 && !parts[1].empty() &&
                            parts[1].size() < 20 &&
                            std::all_of(parts[1].begin(), parts[1].end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
      if (numbered) {
        sweptOscillator_ = std::stoull(parts[1]);
        logging::LogRecord(logging::debug)
            << "Oscillator index " << sweptOscillator_ << " for path " << gridNode_;
      } else {
        logging::LogRecord(logging::warning) << "Oscillator index not found for path " << gridNode_;
      }
    }
    // Must precede the impedance pass, which compares each demodulator's oscselect with the
    // channel's oscillator and adds to the active flags set here.
    readOscillatorSelections(record);
    readImpedanceChannels(record);
    anyDeviceControlled = anyDeviceControlled || record.anyControlled;
  }
  if (!fastMode_) {
    logging::LogRecord(logging::status) << "Sweeper will run in slower synchronous set mode "
                                        << "as sweep parameter is not a oscillator frequency.";
  } else if (!anyDeviceControlled) {
    fastMode_ = false;
    logging::LogRecord(logging::warning) << "Sweeper will run in slower synchronous set mode. "
                                         << "Enable controlled demodulators to get fast mode.";
  }
}

// Reads each demodulator's oscillator from the device. If one read fails, the fixed table is used
// for all demodulators of the device, including those already read.
void GeneralSweeper::readOscillatorSelections(DeviceRecord& record) {
  try {
    for (std::size_t i = 0; i < record.demods.size(); ++i) {
      DemodState& demod = record.demods[i];
      demod.oscselect = static_cast<std::uint64_t>(
          session().getInt(NodePath(demodPath(record.serial, i, "oscselect"))));
      demod.active = fastMode_ && demod.oscselect == sweptOscillator_;
      record.anyControlled = record.anyControlled || (demod.active && demod.subscribed);
    }
    return;
  } catch (const QVAPIException&) {
  }
  if (!record.isKrt) {
    logging::LogRecord(logging::error)
        << "All newer devices should have a valid oscselect node for the demodulators.";
  }
  // With oscillator 1 swept, a KRT device has demodulators 3, 4, 5 and 7 active, and any other
  // device 4 to 7.
  const std::uint64_t* table = record.isKrt ? kKrtOscillators : kOtherOscillators;
  // A controlled demodulator the first pass found before the failing read
  // still counts.
  for (std::size_t i = 0; i < record.demods.size(); ++i) {
    DemodState& demod = record.demods[i];
    demod.oscselect = sweptOscillator_;
    // Demodulators past the table are not known to follow any oscillator.
    demod.active = fastMode_ && i < kTabledDemods && table[i] == sweptOscillator_;
    record.anyControlled = record.anyControlled || (demod.active && demod.subscribed);
  }
}

// Marks the demodulators that measure the subscribed impedance channels, so that they count as
// used although the caller did not subscribe them, and notes which channels follow the swept
// oscillator.
void GeneralSweeper::readImpedanceChannels(DeviceRecord& record) {
  twoTerminal_ = false;
  const std::size_t demods = record.demods.size();
  try {
    for (std::size_t i = 0; i < record.imps.size(); ++i) {
      ImpState& imp = record.imps[i];
      const auto read = [&](const char* leaf) {
        return session().getInt(NodePath(impPath(record.serial, i, leaf)));
      };
      // Read for unsubscribed channels too, because refreshAutoSuppress acts on each enabled
      // channel, subscribed or not.
      imp.enable = read("enable") == 1;
      if (!imp.subscribed) {
        continue;
      }
      const auto oscillator = static_cast<std::uint64_t>(read("demod/oscselect"));
      const auto voltage = static_cast<std::uint64_t>(read("voltage/demodselect"));
      const auto current = static_cast<std::uint64_t>(read("current/demodselect"));
      const std::int64_t mode = read("mode");
      twoTerminal_ = twoTerminal_ || mode == 1;
      bool voltageFollows = false;
      bool currentFollows = false;
      // Only mode 0 measures the voltage with a demodulator of its own. The index comes from the
      // device, so it is checked against the list before use; one out of range marks nothing.
      if (mode == 0 && voltage < demods) {
        DemodState& demod = record.demods[voltage];
        voltageFollows = fastMode_ && demod.oscselect == oscillator;
        demod.active = demod.active || voltageFollows;
        demod.impControlled = true;
        record.anyControlled = true;
      }
      if (current < demods) {
        DemodState& demod = record.demods[current];
        currentFollows = fastMode_ && demod.oscselect == oscillator;
        demod.active = demod.active || currentFollows;
        demod.impControlled = true;
        record.anyControlled = true;
      }
      // In mode 0 both demodulators must follow the swept oscillator; in other modes the current
      // one is enough. If in mode 0 the voltage follows but the current sits on another
      // oscillator, the channel is not controlled.
      imp.controlled = fastMode_ && (voltageFollows || mode != 0) && currentFollows;
      imp.rate = session().getDouble(NodePath(impPath(record.serial, i, "demod/rate")));
      imp.currentDemod = current;
    }
  } catch (const QVAPIException&) {
    // Channels handled before the failing read keep what was found, and the sweep goes on with
    // them.
    logging::LogRecord(logging::warning) << "Cannot access impedance registers.";
  }
}

// An order of 0 means the devices decide: the first used demodulator found gives the order, and 4
// is used if there is none or if it reads 0.
std::uint64_t GeneralSweeper::chooseFilterOrder() {
  std::int64_t order = order_;
  if (order == 0) {
    order = 4;
    for (const DeviceRecord& record : devices_) {
      const auto used = firstUsedDemod(record);
      if (used) {
        const std::int64_t read =
            session().getInt(NodePath(demodPath(record.serial, *used, "order")));
        if (read != 0) {
          order = read;
        }
        // Stops at the first device with a used demodulator even if its order read 0, so later
        // devices have no say.
        break;
      }
    }
  }
  if (order < 0) {
    refuse("Order must be larger than zero.");
  }
  // Orders the filter tables do not hold fail here with their error.
  getFactor(FilterFactor::nep, static_cast<std::uint64_t>(order));
  return static_cast<std::uint64_t>(order);
}

// Manual control adopts the devices' filters. Fast mode writes only order and rate here and leaves
// the time constants alone; the synchronous modes get one common filter from writeFilters.
void GeneralSweeper::controlBandwidth(double suppression) {
  if (bandwidthControl_ == 0) {
    applyManualBandwidth();
    return;
  }
  const auto order = static_cast<std::int64_t>(orderInUse_);
  if (fastMode_) {
    bool anyFastEnough = false;
    for (DeviceRecord& record : devices_) {
      for (std::size_t i = 0; i < record.demods.size(); ++i) {
        DemodState& demod = record.demods[i];
        if (isUsed(demod)) {
          session().setInt(NodePath(demodPath(record.serial, i, "order")), order);
        }
        demod.order = orderInUse_;
        demod.rate = session().getDouble(NodePath(demodPath(record.serial, i, "rate")));
        anyFastEnough = anyFastEnough || (isUsed(demod) && demod.rate > kSlowestRate);
      }
    }
    // One used demodulator above 0.01 is enough to leave all rates alone, however slow the others
    // are. Only if none is, each used one is set to 200, which is also stored as its rate for the
    // plan.
    if (!anyFastEnough) {
      logging::LogRecord(logging::warning)
          << "All subscribed demodulator sampling rates are smaller than 10mHz. "
          << "Will force higher value.";
      for (DeviceRecord& record : devices_) {
        for (std::size_t i = 0; i < record.demods.size(); ++i) {
          if (isUsed(record.demods[i])) {
            session().setDouble(NodePath(demodPath(record.serial, i, "rate")), kForcedRate);
            record.demods[i].rate = kForcedRate;
          }
        }
      }
    }
    return;
  }
  writeFilters(suppression);
}

// The synchronous modes: a sinc filter or one bandwidth for every used
// demodulator.
void GeneralSweeper::writeFilters(double suppression) {
  // A fixed bandwidth of zero or less is treated as automatic. Automatic starts at 2000 and goes
  // down to the smallest need of the used demodulators, because they all get the same time
  // constant afterwards.
  const bool automatic = bandwidthControl_ == 2 || bandwidth_ <= 0;
  if (automatic) {
    bandwidth_ = kSyncBandwidth;
  }
  for (DeviceRecord& record : devices_) {
    for (std::size_t i = 0; i < record.demods.size(); ++i) {
      DemodState& demod = record.demods[i];
      if (!isUsed(demod)) {
        continue;
      }
      const double f = session().getDouble(
          devicePath(record.serial, "oscs/" + std::to_string(demod.oscselect) + "/freq"));
      // Written as a negation so that NaN is skipped as well as zero and negative frequencies.
      // Such a demodulator sets no limit and keeps its sinc setting, but still gets the common
      // order and time constant below.
      if (!(f > 0)) {
        continue;
      }
      const NodePath sincPath(demodPath(record.serial, i, "sinc"));
      double needed = neededBandwidth(orderInUse_, suppression, f);
      // The sinc setting of an impedance channel's demodulator is read and respected, never
      // written. With it on, at 120 Hz the automatic need is min(120, 50) = 50.
      if (demod.impControlled) {
        demod.sinc = session().getInt(sincPath) == 1;
        if (automatic && demod.sinc) {
          needed = std::min(f, kSincBelow);
        }
      } else {
        // With the sinc filter allowed, a demodulator at 30 Hz needs 30, so the common bandwidth
        // falls from 2000 to 30 at most; at 50 Hz and above sinc stays off and the filter's own
        // need counts.
        if (automatic) {
          demod.sinc = sincFilter_ && f < kSincBelow;
          if (demod.sinc) {
            needed = f;
          }
        } else {
          // A fixed bandwidth is not lowered; sinc goes on just where that bandwidth is wider than
          // the filter may be at this frequency.
          demod.sinc = sincFilter_ && bandwidth_ > needed;
        }
        session().setInt(sincPath, demod.sinc ? 1 : 0);
      }
      if (automatic) {
        bandwidth_ = std::min(bandwidth_, needed);
      }
    }
  }
  const auto order = static_cast<std::int64_t>(orderInUse_);
  // Computed after the first pass, when bandwidth_ is final. The same helper turns a bandwidth
  // into a time constant here and a time constant into a bandwidth in applyManualBandwidth.
  const double tc = nepOfOrder(order, bandwidth_);
  for (DeviceRecord& record : devices_) {
    for (std::size_t i = 0; i < record.demods.size(); ++i) {
      DemodState& demod = record.demods[i];
      if (isUsed(demod)) {
        session().setInt(NodePath(demodPath(record.serial, i, "order")), order);
        session().setDouble(NodePath(demodPath(record.serial, i, "timeconstant")), tc);
      }
      demod.order = orderInUse_;
      demod.rate = session().getDouble(NodePath(demodPath(record.serial, i, "rate")));
    }
  }
}

// The devices' own filters decide: the longest time constant gives the
// bandwidth and the slowest settling the settling factor.
void GeneralSweeper::applyManualBandwidth() {
  // The smallest time constant, if known, is the floor, paired with the sweep's own order until a
  // used demodulator has a longer one.
  double tcMax = minTimeConstant_;
  auto orderOfTcMax = static_cast<std::int64_t>(orderInUse_);
  double longestSettling = 0;
  for (DeviceRecord& record : devices_) {
    for (std::size_t i = 0; i < record.demods.size(); ++i) {
      DemodState& demod = record.demods[i];
      if (isUsed(demod)) {
        const double t = session().getDouble(NodePath(demodPath(record.serial, i, "timeconstant")));
        const double rate = session().getDouble(NodePath(demodPath(record.serial, i, "rate")));
        const std::int64_t o = session().getInt(NodePath(demodPath(record.serial, i, "order")));
        if (o < 0) {
          refuse("Order must be larger than zero.");
        }
        const double factor = settlingFactor(o, settlingInaccuracy_);
        // The longest settling and the longest time constant are tracked apart, as they may belong
        // to different demodulators. Factor 10 with 0.01 s settles in 0.1 s, factor 5 with 0.015 s
        // in 0.075 s: the settling factor becomes 10, while the bandwidth comes from 0.015 s.
        if (factor * t > longestSettling) {
          longestSettling = factor * t;
          settlingFactor_ = factor;
        }
        if (t > tcMax) {
          tcMax = t;
          orderOfTcMax = o;
        }
        demod.rate = rate;
      }
      if (!(settlingTc_ == settlingFactor_)) {
        // The bound member holds the value first, so the parameter's own
        // rule does not run.
        settlingTc_ = settlingFactor_;
        settlingTcParam_->setDouble(settlingFactor_);
      }
    }
  }
  if (tcMax == 0) {
    logging::LogRecord(logging::error)
        << "Timeconstant is zero. This condition is illegal and could "
        << "only be triggered if no demodulator is subscribed.";
  }
  bandwidth_ = nepOfOrder(orderOfTcMax, tcMax);
}

// Reads the filters as they now stand on the devices and gathers the extremes the plan needs. The
// rates are not read again, so controlBandwidth has to run first to fill them.
SweepPlanInputs GeneralSweeper::readBackDemodulators() {
  SweepPlanInputs inputs;
  sincOn_ = false;
  bool anySinc = false;
  for (DeviceRecord& record : devices_) {
    for (std::size_t i = 0; i < record.demods.size(); ++i) {
      DemodState& demod = record.demods[i];
      if (isUsed(demod)) {
        const auto path = [&](const char* leaf) { return NodePath(demodPath(record.serial, i, leaf)); };
        demod.tc = session().getDouble(path("timeconstant"));
        const std::int64_t order = session().getInt(path("order"));
        const std::int64_t harmonic = session().getInt(path("harmonic"));
        const std::int64_t sinc = session().getInt(path("sinc"));
        if (order < 0) {
          refuse("Order must be larger than zero.");
        }
        demod.order = static_cast<std::uint64_t>(order);
        // Clamped before the cast, since a harmonic of -1 would otherwise become the largest
        // unsigned value.
        demod.harmonic = static_cast<std::uint64_t>(std::max<std::int64_t>(harmonic, 0));
        demod.bandwidth = nepOfOrder(order, demod.tc);
        demod.sinc = sinc == 1;
        // In fast mode with bandwidth control the sinc filter is switched off on the device,
        // whatever it was, and does not count towards inputs.sincOn.
        if (fastMode_ && bandwidthControl_ != 0) {
          session().setInt(path("sinc"), 0);
          demod.sinc = false;
        } else {
          anySinc = anySinc || sinc != 0;
          if (demod.active) {
            sincOn_ = sincOn_ || anySinc;
          }
        }
        inputs.smallestRate = std::min(inputs.smallestRate, demod.rate);
        if (demod.harmonic < inputs.smallestHarmonic) {
          inputs.smallestHarmonic = demod.harmonic;
          inputs.harmonicFound = true;
        }
      }
      logging::LogRecord(logging::debug)
          << "D" << i << " " << record.serial << ": subscribed=" << demod.subscribed
          << ", active=" << demod.active << ", sinc=" << demod.sinc << ", harm=" << demod.harmonic
          << ", order=" << demod.order << ", rate=" << demod.rate << ", tc=" << demod.tc;
    }
  }
  inputs.sincOn = anySinc;
  return inputs;
}

// Resets the progress, results and statistics for the new plan and moves the grid node away from
// the first point where needed. The time estimate is restarted last, so the set-up itself is not
// counted in it.
void GeneralSweeper::prepareRunState() {
  const std::size_t points = plan_.grid.size();
  progress_.reset(points);
  // The scan order holds grid indices, so the first point measured need not be the grid's first.
  // at() throws on an empty order before the unchecked grid access below.
  progress_.gridIndex = plan_.scanOrder.at(0);
  loopsDone_ = 0;
  setPointsDone(0);
  // NaN compares unequal to each time constant, so none counts as applied yet.
  lastAppliedTc_ = std::numeric_limits<double>::quiet_NaN();
  if (fastMode_) {
    for (DeviceRecord& record : devices_) {
      if (!record.imps.empty()) {
        refreshAutoSuppress(record, 0);
      }
    }
    const double first = plan_.grid[progress_.gridIndex];
    for (const DeviceRecord& record : devices_) {
      const NodePath grid = devicePath(record.serial, gridNode_);
      lastWrittenGrid_ = session().getDouble(grid);
      // The first point must be a change the samples can show.
      if (std::abs(lastWrittenGrid_ - first) < record.frequencyResolution) {
        // With a first point of 1000 Hz and the node already at 1000 Hz, 1010 Hz is written, and
        // the first point is then a real step.
        session().setDouble(grid, first * 1.01);
      }
    }
  }
  // Follows the filter and grid writes, so that the echo covers them before the run begins.
  echoDevices();
  {
    std::lock_guard<std::mutex> lock(resultMutex_);
    results_.startRun(historyLength_);
  }
  stats_.clear();
  if (!fastMode_) {
    // Registers the nodes whose events are already waiting, once per lower-case path, the key
    // stats_ uses. It ends early when the cursor has nothing left.
    for (std::size_t i = 0; i < kDrainedEvents; ++i) {
      cursor_.poll(session());
      if (cursor_.exhausted()) {
        break;
      }
      const std::string path = eventPathLowerCase(cursor_.event());
      SweepStatsEntry* entry = nullptr;
      if (stats_.find(path) == stats_.end()) {
        updateStatsList(path, entry);
      }
    }
  }
  if (awgControl_) {
    restartAwgSweep();
  }
  // The overhead is added for each point: an estimate of 10 s with 100 points at 0.05 s each gives
  // 15 s.
  sweepTimeEstimate_ = plan_.sweepTimeEstimate + static_cast<double>(points) * plan_.perPointOverhead;
  restartRemainingTime();
}

// Holds the lock throughout, so an API thread never sees a new remaining time with the old start
// time or factor. Under AWG control the estimate is still published, but tracking is off and the
// clock members stay as they are.
void GeneralSweeper::restartRemainingTime() {
  std::lock_guard<std::mutex> lock(remainingTimeMutex_);
  remainingTimeTracked_ = !awgControl_;
  remainingTime_ = sweepTimeEstimate_;
  remainingTimeParam_->setDouble(remainingTime_);
  if (!awgControl_) {
    timeEstimateFactor_ = 1.0;
    sweepStartTime_ = steadyNanoseconds();
    remainingTimeUpdated_ = sweepStartTime_;
  }
}

// Devices are written one after another in list order; an exception from one leaves the devices
// after it unwritten.
void GeneralSweeper::setDoubleOnDevices(const std::string& relativePath, double value) {
  for (const DeviceRecord& record : devices_) {
    session().setDouble(devicePath(record.serial, relativePath), value);
  }
}

void GeneralSweeper::setIntOnDevices(const std::string& relativePath, std::int64_t value) {
  for (const DeviceRecord& record : devices_) {
    session().setInt(devicePath(record.serial, relativePath), value);
  }
}

void GeneralSweeper::syncSetDoubleOnDevices(const std::string& relativePath, double value) {
  for (const DeviceRecord& record : devices_) {
    const std::string path = "/" + record.serial + "/" + relativePath;
    setDoubleAndWait(record, path, value);
    // The set on a KRT device is a plain one, so the node is also requested as an event, which
    // brings its value into the event stream.
    if (record.isKrt) {
      session().getAsEvent(NodePath(path));
    }
  }
}

// The requests are asynchronous, so a running sweep is not held up. The due time is counted in
// device ticks: with a timeBase of 0.001 s, 10 / 0.001 adds 10000 ticks to now.
void GeneralSweeper::refreshAutoSuppress(DeviceRecord& record, std::uint64_t now) {
  for (std::size_t i = 0; i < record.imps.size(); ++i) {
    if (record.imps[i].enable) {
      session().asyncSetInt(NodePath(impPath(record.serial, i, "auto/suppress")), 1);
    }
  }
  record.nextAutoSuppress = now + static_cast<std::uint64_t>(10 / record.timeBase);
}

// Disables the AWG sweep first and enables it last, so the settings between are made while it is
// stopped. A failure skips the remaining steps for all devices; what was already written stays.
void GeneralSweeper::restartAwgSweep() {
  const std::string sweep = "raw/awgs/0/sweeps/0/";
  try {
    setIntOnDevices(sweep + "enable", 0);
    setDoubleOnDevices(sweep + "duration", 100.0);
    // A trigger grid uses mode 0 and lets the AWG count through all sample points; any other grid
    // uses mode 1 with a count of 1 and names the node to sweep on each device.
    setIntOnDevices(sweep + "mode", gridIsAwgTrigger_ ? 0 : 1);
    if (gridIsAwgTrigger_) {
      setIntOnDevices(sweep + "count", static_cast<std::int64_t>(sampleCount_));
    } else {
      setIntOnDevices(sweep + "count", 1);
      for (const DeviceRecord& record : devices_) {
        session().setString(devicePath(record.serial, sweep + "node"),
                            "/" + record.serial + "/" + gridNode_);
      }
    }
    setIntOnDevices(sweep + "enable", 1);
  } catch (const Exception&) {
    logging::LogRecord(logging::warning)
        << "Could not restart AWG. Is the AWG available on the specified device?";
  }
}

}  // namespace qvn
