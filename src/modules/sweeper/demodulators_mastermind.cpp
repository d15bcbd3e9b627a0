/*
 * Decides the filter time constant and order of each demodulator in a sweep and publishes them as
 * demodulatorProperties. The public class keeps the settings and the demodulator set; the current
 * mode object reads both by reference, so a change is stored first and the mode told afterwards.
 * Notifications of gridPointIndex drive the sweep: manual mode reads the devices at index 0, fixed
 * mode writes one bandwidth there, and automatic mode plans the whole sweep at index 0 and then
 * sets a time constant at each point. Later automatic points draw on those plans, so index 0 has
 * to come first.
 */
#include "modules/sweeper/demodulators_mastermind.hpp"

#include <algorithm>
#include <boost/math/constants/constants.hpp>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "dsp/demodulator_filter.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/time/float_compare.hpp"
#include "modules/sweeper/demodulator_frequencies.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What every mode works with; the references outlive the mode.
struct ModeContext {
  ClientSession& session;
  const ConstWmbSweeperParameters& constParameters;
  WmbSweeperParameters& parameters;
  const DemodulatorsMastermind::Settings& settings;
  const std::set<DemodulatorKey>& demodulators;
};

NodePath demodulatorNode(const DemodulatorKey& key, const char* leaf) {
  return NodePath("/" + key.first.toLowercaseString() + "/demods/" +
                  std::to_string(key.second.value()) + "/" + leaf);
}

NodePath propertyNode(const DeviceSerial& serial, const char* leaf) {
  return NodePath("/" + serial.toLowercaseString() + "/system/properties/" + leaf);
}

// Works in both directions: given a time constant it returns the bandwidth, given a bandwidth the
// time constant. The order must be the same both ways, or the round trip does not return to its
// start.
double bandwidthOf(std::uint64_t order, double timeConstant) {
  return DemodulatorFilter{order}.timeConstantToBandwidthNep(timeConstant);
}

// The order setting, written to the demodulator, or (setting 0) the
// demodulator's own.
std::uint64_t applyOrder(const ModeContext& c, const DemodulatorKey& key) {
  const NodePath node = demodulatorNode(key, "order");
  if (c.settings.order == 0) {
    const std::int64_t order = c.session.getInt(node);
    // Tested before the cast, because -1 as an unsigned number would become 18446744073709551615
    // and pass for an order.
    if (order < 0) {
      BOOST_THROW_EXCEPTION(QVAPIException("Filter order '" + std::to_string(order) + "' of '" +
                                           node.str() + "' is negative."));
    }
    return static_cast<std::uint64_t>(order);
  }
  c.session.setInt(node, static_cast<std::int64_t>(c.settings.order));
  return c.settings.order;
}

std::uint64_t gridIndexOf(const ModeContext& c) { return c.parameters.gridPointIndex.get(); }

// Leaves the devices as the user set them: no setting change has an effect here, and the values
// read at grid point 0 stand for the whole sweep. A demodulator added later is first read at the
// next index 0.
class ManualModeImpl final : public DemodulatorsMastermind::Impl {
 public:
  explicit ManualModeImpl(const ModeContext& c) : c_(c) {}

  void refresh() override {}
  void onGridPointIndex() override {
    if (gridIndexOf(c_) == 0) {
      read();
    }
  }
  bool onBandwidth() override { return false; }
  bool onOrder() override { return false; }
  bool onOmegaSuppression() override { return false; }
  bool onBandwidthOverlap() override { return false; }
  bool onMaxBandwidth() override { return false; }

 private:
  void read() {
    DemodulatorPropertiesMap properties;
    for (const DemodulatorKey& key : c_.demodulators) {
      const double tc = c_.session.getDouble(demodulatorNode(key, "timeconstant"));
      const auto order =
          static_cast<std::uint64_t>(c_.session.getInt(demodulatorNode(key, "order")));
      properties.emplace(key, DemodulatorProperties{tc, bandwidthOf(order, tc), order});
    }
    c_.parameters.demodulatorProperties.set(properties);
  }

  ModeContext c_;
};

// Gives every demodulator the same bandwidth at all grid points. Values are written at once when
// the bandwidth, the order or the demodulator set changes, and again at grid point 0, which
// restores them if something else changed the device between sweeps.
class FixedModeImpl final : public DemodulatorsMastermind::Impl {
 public:
  explicit FixedModeImpl(const ModeContext& c) : c_(c) {}

  void refresh() override { apply(); }
  void onGridPointIndex() override {
    if (gridIndexOf(c_) == 0) {
      apply();
    }
  }
  bool onBandwidth() override {
    apply();
    return true;
  }
  bool onOrder() override {
    apply();
    return true;
  }
  bool onOmegaSuppression() override { return false; }
  bool onBandwidthOverlap() override { return false; }
  bool onMaxBandwidth() override { return false; }

  void apply() {
    DemodulatorPropertiesMap properties;
    for (const DemodulatorKey& key : c_.demodulators) {
      // The order comes first because the time constant for a given bandwidth depends on it; with
      // setting 0 this is the order the device reports now.
      const std::uint64_t order = applyOrder(c_, key);
      // The conversion is its own inverse.
      const double tc = bandwidthOf(order, c_.settings.bandwidth);
      c_.session.setDouble(demodulatorNode(key, "timeconstant"), tc);
      properties.emplace(key, DemodulatorProperties{tc, c_.settings.bandwidth, order});
    }
    c_.parameters.demodulatorProperties.set(properties);
  }

 private:
  ModeContext c_;
};

// One demodulator's share of a sweep, computed at grid point 0 and only read afterwards. Both
// vectors are indexed by grid point; the order and the device's time constant range hold for all
// points.
struct DemodulatorPlan {
  std::vector<DemodulatorFrequency> frequencies;
  std::vector<double> bandwidthLimits;
  std::uint64_t order = 0;
  double minTimeConstant = kNaN;
  double maxTimeConstant = kNaN;
};

// Picks a time constant per grid point, long enough for the omega suppression and for the
// bandwidth limit of that point. Order, overlap and maximum bandwidth enter through the plans, so
// a change to them takes effect at the next index 0, while the omega suppression is read afresh at
// each point.
class AutoModeImpl final : public DemodulatorsMastermind::Impl {
 public:
  explicit AutoModeImpl(const ModeContext& c) : c_(c) {}

  void refresh() override {}
  void onGridPointIndex() override {
    const std::uint64_t index = gridIndexOf(c_);
    if (index >= c_.constParameters.gridPoints.size()) {
      return;
    }
    // The plans must exist before planPoint looks them up. Emptying the cache makes the new sweep
    // write its time constants again instead of relying on what the last sweep left in the device.
    if (index == 0) {
      updateDemodulatorSettings();
      timeConstantCache_.clear();
    }
    planPoint(index);
  }
  bool onBandwidth() override { return false; }
  bool onOrder() override { return true; }
  bool onOmegaSuppression() override { return true; }
  bool onBandwidthOverlap() override { return true; }
  bool onMaxBandwidth() override { return true; }

 private:
  using Limits = std::pair<double, double>;

  std::map<DeviceSerial, Limits> readDeviceLimits() {
    std::map<DeviceSerial, Limits> limits;
    for (const DemodulatorKey& key : c_.demodulators) {
      // The limits belong to the device, so several demodulators of one device cost a single pair
      // of reads.
      if (limits.count(key.first) != 0) {
        continue;
      }
      const double least = c_.session.getDouble(propertyNode(key.first, "mintimeconstant"));
      const double most = c_.session.getDouble(propertyNode(key.first, "maxtimeconstant"));
      if (least >= most) {
        BOOST_THROW_EXCEPTION(
            Exception("Device minimun time constant is greater or equal than maximum time "
                      "constant."));
      }
      limits.emplace(key.first, Limits{least, most});
    }
    return limits;
  }

  std::vector<double> bandwidthLimits(const std::vector<DemodulatorFrequency>& frequencies) const {
    const double widest = c_.settings.maxBandwidth;
    // With overlap allowed the neighbours do not matter and each point gets the maximum bandwidth.
    // Otherwise the smaller value wins: a neighbour limit of 50 Hz stays 50 under a maximum of
    // 1250000, while the huge limit of a single point comes down to 1250000.
    if (c_.settings.bandwidthOverlap) {
      return std::vector<double>(c_.constParameters.gridPoints.size(), widest);
    }
    std::vector<double> limits = neighbourBandwidthLimits(frequencies);
    for (double& limit : limits) {
      limit = std::min(limit, widest);
    }
    return limits;
  }

  void updateDemodulatorSettings() {
    plans_.clear();
    // Read for all devices before the loop, so an unusable range throws before applyOrder has
    // written an order anywhere. It also guarantees that limits.at below finds each device.
    const std::map<DeviceSerial, Limits> limits = readDeviceLimits();
    for (const DemodulatorKey& key : c_.demodulators) {
      DemodulatorPlan plan;
      plan.frequencies =
          demodulatorFrequencies(key, c_.constParameters.gridNodeAssignments,
                                 c_.constParameters.deviceInfo.deviceType(key.first), c_.session);
      plan.bandwidthLimits = bandwidthLimits(plan.frequencies);
      plan.order = applyOrder(c_, key);
      std::tie(plan.minTimeConstant, plan.maxTimeConstant) = limits.at(key.first);
      plans_.emplace(key, std::move(plan));
    }
  }

  // Solves the attenuation of n equal first-order low-pass stages, 10 n log10(1 + (2 pi f tc)^2)
  // dB, for tc at the oscillator frequency f. For 60 dB, order 4 and 1000 Hz: 10^1.5 - 1 is about
  // 30.6, its root 5.53, and divided by 6283 this gives about 0.00088 s. A lower f or a higher
  // suppression asks for a longer time constant.
  double timeConstantForOmegaSuppression(double f, const DemodulatorKey& key, std::uint64_t order) {
    // At zero frequency the formula would divide by zero, so the demodulator's present time
    // constant is the starting point. Caching it lets clampAndSetTimeConstant skip the write if
    // neither the bandwidth limit nor the device range alters it.
    if (almostEqual(f, 0.0)) {
      const double tc = c_.session.getDouble(demodulatorNode(key, "timeconstant"));
      timeConstantCache_[key] = tc;
      return tc;
    }
    const double n = static_cast<double>(order);
    return std::sqrt(std::pow(10.0, c_.settings.omegaSuppression / (10.0 * n)) - 1.0) /
           (boost::math::double_constants::two_pi * f);
  }

  double clampAndSetTimeConstant(const DemodulatorKey& key, double tc,
                                 const DemodulatorPlan& plan) {
    // In a range of 0.001 to 10 s, a wanted 0.0002 becomes 0.001 and a wanted 30 becomes 10. Both
    // differ from tc and so log the warning, at each grid point where this happens.
    const double tcSet = tc < plan.minTimeConstant   ? plan.minTimeConstant
                         : tc > plan.maxTimeConstant ? plan.maxTimeConstant
                                                     : tc;
    if (!almostEqual(tcSet, tc)) {
      logging::LogRecord(logging::warning)
          << "sweep"
          << ": the settings (omega suppression, bandwidth overlap or maximal bandwidth) require "
             "time constants that are not accessible to the device.";
    }
    // Neighbouring points often need the same value, and this saves a device write for each. The
    // cached number is returned, not the nearly equal new one, so that the published value is the
    // one the device was given.
    const auto cached = timeConstantCache_.find(key);
    if (cached != timeConstantCache_.end() && almostEqual(cached->second, tcSet)) {
      return cached->second;
    }
    timeConstantCache_[key] = tcSet;
    c_.session.setDouble(demodulatorNode(key, "timeconstant"), tcSet);
    return tcSet;
  }

  void planPoint(std::uint64_t index) {
    DemodulatorPropertiesMap properties;
    for (const DemodulatorKey& key : c_.demodulators) {
      // A demodulator added since grid point 0 waits for the next sweep's plans.
      const auto found = plans_.find(key);
      if (found == plans_.end()) {
        continue;
      }
      const DemodulatorPlan& plan = found->second;
      // onGridPointIndex compares the index with gridPoints, whereas the frequencies were built
      // from the node assignments, so the lengths are checked here too. A plan of 100 points
      // accepts indices 0 to 99.
      if (index >= plan.frequencies.size() || index >= plan.bandwidthLimits.size()) {
        BOOST_THROW_EXCEPTION(QVAPIException(
            "Grid point '" + std::to_string(index) + "' lies outside the demodulator plan of '" +
            std::to_string(plan.frequencies.size()) + "' points."));
      }
      const double tcOmega =
          timeConstantForOmegaSuppression(plan.frequencies[index].first, key, plan.order);
      // The smaller bandwidth meets both demands, since narrowing the filter only increases the
      // suppression. If the suppression allows 80 Hz and the point's limit is 50 Hz, 50 Hz is
      // converted back to a time constant.
      const double bw = std::min(bandwidthOf(plan.order, tcOmega), plan.bandwidthLimits[index]);
      const double tcSet = clampAndSetTimeConstant(key, bandwidthOf(plan.order, bw), plan);
      // The bandwidth is computed again from tcSet, because clamping may have moved it away from
      // bw.
      properties.emplace(key,
                         DemodulatorProperties{tcSet, bandwidthOf(plan.order, tcSet), plan.order});
    }
    c_.parameters.demodulatorProperties.set(properties);
  }

  ModeContext c_;
  // Empty until the first index 0 this object sees. After a switch to automatic mode in mid-sweep,
  // the remaining points therefore publish an empty map.
  std::map<DemodulatorKey, DemodulatorPlan> plans_;
  std::map<DemodulatorKey, double> timeConstantCache_;
};

}  // namespace

DemodulatorsMastermind::DemodulatorsMastermind(ClientSession& session,
                                               const ConstWmbSweeperParameters& constParameters,
                                               WmbSweeperParameters& parameters)
    : session_(session), constParameters_(constParameters), parameters_(parameters) {
  // The callback looks up mode_ when it runs, so setMode can swap the mode without subscribing
  // again. The subscription is declared after mode_ and is thus destroyed before it.
  gridPointSubscription_ = parameters_.gridPointIndex.subscribe(
      [this](const std::uint64_t&) { mode_->onGridPointIndex(); });
  setMode(2);
  parameters_.demodulatorProperties.set({});
}

DemodulatorsMastermind::~DemodulatorsMastermind() = default;

void DemodulatorsMastermind::setMode(std::int64_t mode) {
  const ModeContext context{session_, constParameters_, parameters_, settings_, demodulators_};
  std::unique_ptr<Impl> next;
  switch (mode) {
    case 0:
      next = std::make_unique<ManualModeImpl>(context);
      break;
    case 1: {
      auto fixed = std::make_unique<FixedModeImpl>(context);
      fixed->apply();
      next = std::move(fixed);
      break;
    }
    case 2:
      next = std::make_unique<AutoModeImpl>(context);
      break;
    default:
      BOOST_THROW_EXCEPTION(Exception("Unsupported bandwidth mode."));
  }
  // Reached only when the new mode is complete; an unsupported number or an exception from the
  // fixed mode's apply leaves the old mode in place.
  mode_ = std::move(next);
}

// The value is kept even if the current mode ignores it: set in automatic mode it returns false,
// yet a later setMode(1) applies it. The other setters store first in the same way.
bool DemodulatorsMastermind::setBandwidth(double bandwidth) {
  settings_.bandwidth = bandwidth;
  return mode_->onBandwidth();
}

bool DemodulatorsMastermind::setOrder(std::uint64_t order) {
  settings_.order = order;
  return mode_->onOrder();
}

bool DemodulatorsMastermind::setOmegaSuppression(double suppressionDb) {
  settings_.omegaSuppression = suppressionDb;
  return mode_->onOmegaSuppression();
}

bool DemodulatorsMastermind::setBandwidthOverlap(bool overlap) {
  settings_.bandwidthOverlap = overlap;
  return mode_->onBandwidthOverlap();
}

bool DemodulatorsMastermind::setMaxBandwidth(double bandwidth) {
  settings_.maxBandwidth = bandwidth;
  return mode_->onMaxBandwidth();
}

void DemodulatorsMastermind::addDemodulator(const DeviceSerial& serial, std::uint64_t index) {
  // Adding a demodulator that is already present changes nothing and causes no device writes.
  if (demodulators_.emplace(serial, DemodulatorIndex(index)).second) {
    mode_->refresh();
  }
}

void DemodulatorsMastermind::removeDemodulator(const DeviceSerial& serial, std::uint64_t index) {
  if (demodulators_.erase({serial, DemodulatorIndex(index)}) != 0) {
    // In fixed mode the refresh publishes a map without the removed demodulator; the other modes
    // leave the published map alone until their next grid point work.
    mode_->refresh();
  }
}

void DemodulatorsMastermind::clearDemodulators() {
  if (!demodulators_.empty()) {
    demodulators_.clear();
    mode_->refresh();
  }
}

}  // namespace qvn
