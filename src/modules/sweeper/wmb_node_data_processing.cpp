/*
 * Holds back demodulator data from before the current grid point, gathers the rest into
 * statistics, and steps the devices from point to point. MultiDeviceNodeDataSync sorts data by
 * device and drops what is too old; WmbliNodeDataProcessor takes the data of one path and lets its
 * NodeDataExtractor skip the settling time and add up samples until the averaging conditions hold.
 * The shared gridPointIndex ties them together: when GridPointStepper sets it, the syncs fetch a
 * new minimum timestamp and the extractors start over. The stepper therefore writes a point's
 * nodes before it sets the index.
 */
#include "modules/sweeper/wmb_node_data_processing.hpp"

#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_set>

#include <boost/regex.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/detail/wmb_demod_pairs.hpp"
#include "nodedata/qv_node.hpp"
#include "modules/sweeper/demodulator_frequencies.hpp"
#include "paths/device_serial.hpp"
#include "paths/node_paths.hpp"
#include "paths/path_helpers.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr std::uint64_t kLastTick = std::numeric_limits<std::uint64_t>::max();

// kLastTick - a cannot wrap, whereas a + b could: with a five below the maximum and b = 10 the
// plain sum would be 4, and a settling time would seem long past.
std::uint64_t addTicksSaturated(std::uint64_t a, std::uint64_t b) {
  return b > kLastTick - a ? kLastTick : a + b;
}

}  // namespace

void TimestampExtractor::visit(std::vector<WmbDemodulatorVectorData>& vectors) {
  // Without vectors the timestamp stays unset, and MultiDeviceNodeDataSync passes such undated
  // data on.
  if (!vectors.empty()) {
    timestamp = vectors.front().properties().timestamp;
  }
}

double requireTimeBase(double timeBase, const DeviceSerial& serial) {
  // The time base is later a divisor. NaN would slip past the comparison with zero, hence the
  // isfinite test.
  if (!std::isfinite(timeBase) || timeBase <= 0) {
    std::ostringstream text;
    text << "The time base '" << timeBase << "' of device '" << serial.toLowercaseString()
         << "' is not a positive number.";
    BOOST_THROW_EXCEPTION(QVAPIException(text.str()));
  }
  return timeBase;
}

// Rounds up so that the wait is never shorter than asked: 1.2 s at 0.5 s per tick is 2.4, so 3
// ticks.
std::uint64_t settlingTicks(double seconds, double timeBase) {
  const double ticks = std::ceil(seconds / timeBase);
  // Written as a negation so that NaN ends here too, along with zero and negative times;
  // converting NaN to an integer is undefined.
  if (!(ticks > 0)) {
    return 0;
  }
  // 2^64: the first double beyond the tick range.
  if (ticks >= 18446744073709551616.0) {
    return kLastTick;
  }
  return static_cast<std::uint64_t>(ticks);
}

// Starting at kLastTick holds back data with any earlier timestamp until the first index callback
// fetches a real minimum. The callback captures this, so the object must stay at its address while
// subscribed.
WmbliNodeDataSync::WmbliNodeDataSync(ClientSession& session, const DeviceSerial& serial,
                                     WmbSweeperParameters& parameters)
    : minTimestamp_(kLastTick),
      session_(session),
      syncPath_(joinPath(serial.toLowercaseString(), "raw/stats/sync")),
      subscription_(parameters.gridPointIndex.subscribe(
          [this](const std::uint64_t&) { onChangeGridNode(); }, 1)) {}

void WmbliNodeDataSync::onChangeGridNode() {
  const auto nodes = session_.get(NodePaths(syncPath_), 0);
  if (nodes.empty()) {
    BOOST_THROW_EXCEPTION(QVInternalException("Unexpected empty reply from getNodes"));
  }
  // The device's time as read after the stepper's writes becomes the limit: data dated earlier was
  // taken before the new grid point was set. This also runs when the index moves past the last
  // point.
  minTimestamp_ = nodes.front()->continuousTime();
}

MultiDeviceNodeDataSync::MultiDeviceNodeDataSync(const ConstWmbSweeperParameters& plan,
                                                 WmbSweeperParameters& parameters,
                                                 ClientSession& session) {
  // The set gives a device one sync, however many of its paths are subscribed.
  std::unordered_set<DeviceSerial, DeviceSerialHash> serials;
  for (const std::string& path : plan.subscribedPaths) {
    serials.insert(DeviceSerial::fromPath(path));
  }
  for (const DeviceSerial& serial : serials) {
    auto sync = std::make_unique<WmbliNodeDataSync>(session, serial, parameters);
    // Connected before the move below, which leaves sync null. The object itself stays in place on
    // the heap, so the connection remains valid.
    connections_.push_back(output.connectTo(sync->output().source()));
    devices_.emplace(serial, std::move(sync));
  }
}

void MultiDeviceNodeDataSync::operator()(NodeDataPtr data) {
  const auto found = devices_.find(DeviceSerial::fromPath(data->path()));
  if (found == devices_.end()) {
    // No subscribed path names the device: nothing of it is measured.
    logging::LogRecord(logging::debug)
        << "WMB sweeper drops data of a device it does not sweep: " << data->path();
    return;
  }
  TimestampExtractor extractor;
  data->accept(extractor);
  // The first vector's timestamp decides for the whole batch: with a minimum of 1000, a batch
  // starting at 990 is dropped even if it runs to 1010, and one starting at 1000 passes.
  if (!extractor.timestamp || *extractor.timestamp >= found->second->minTimestamp()) {
    found->second->output().push(std::move(data));
  }
}

std::optional<std::uint64_t> MultiDeviceNodeDataSync::minTimestamp(
    const DeviceSerial& serial) const {
  const auto found = devices_.find(serial);
  if (found == devices_.end()) {
    return std::nullopt;
  }
  return found->second->minTimestamp();
}

data_stream::Source<NodeDataPtr> makeMultiDeviceNodeDataSync(
    data_stream::Source<NodeDataPtr> upstream, const ConstWmbSweeperParameters& plan,
    WmbSweeperParameters& parameters, ClientSession& session) {
  return data_stream::chainStage<NodeDataPtr>(
      std::move(upstream), std::make_unique<MultiDeviceNodeDataSync>(plan, parameters, session));
}

NodeDataExtractor::NodeDataExtractor(const ConstWmbSweeperParameters& plan,
                                     WmbSweeperParameters& parameters, double timeBase)
    : statistics_(plan.phaseUnwrap),
      plan_(plan),
      parameters_(parameters),
      timeBase_(timeBase),
      subscription_(parameters.gridPointIndex.subscribe(
          [this](const std::uint64_t&) { reset(); }, 0)) {}

// Clearing settleEnd_ makes the first usable batch of the new point start the settling time
// afresh. Statistics kept from the old point would mix two grid values.
void NodeDataExtractor::reset() {
  settleEnd_.reset();
  firstTimestamp_.reset();
  lastTimestamp_.reset();
  statistics_ = ComplexSampleStatistics(plan_.phaseUnwrap);
}

void NodeDataExtractor::visit(std::vector<WmbDemodulatorVectorData>& vectors) {
  // Set even when the vectors are empty, because it only tells the processor that the format is
  // supported; left false, the processor throws.
  gotData = true;
  // Without samples at the end there is no time to date the data by.
  if (vectors.empty() || detail::demodPairCount(vectors.back()) == 0) {
    return;
  }
  const std::uint64_t t0 = vectors.front().properties().timestamp;
  if (!settleEnd_) {
    const double settling =
        parameters_.settlingTime.hasValue() ? parameters_.settlingTime.get() : 0.0;
    // Settling is counted in data time from the first usable batch after a reset. With t0 = 1000
    // and 200 ticks it ends at 1200: batches starting earlier are skipped whole, one starting at
    // 1200 counts.
    settleEnd_ = addTicksSaturated(t0, settlingTicks(settling, timeBase_));
  }
  if (t0 < *settleEnd_) {
    return;
  }
  for (const WmbDemodulatorVectorData& vector : vectors) {
    statistics_.add(vector);
  }
  if (!firstTimestamp_) {
    firstTimestamp_ = t0;
    const std::uint64_t settled =
        parameters_.settledTimestamp.hasValue() ? parameters_.settledTimestamp.get() : 0;
    // The parameter is shared between extractors, so the maximum keeps the time at which the last
    // of them settled.
    parameters_.settledTimestamp.set(std::max(settled, t0));
  }
  const auto& last = vectors.back().properties();
  // The time of the last sample, not of the last vector: 4 pairs from 1000 at a dt of 10 end at
  // 1030. The check above rules out a count of zero, which would wrap.
  lastTimestamp_ = last.timestamp + (detail::demodPairCount(vectors.back()) - 1) * last.dt;
  parameters_.latestTimestamp.set(*lastTimestamp_);
}

double NodeDataExtractor::span() const {
  // The order check keeps the unsigned subtraction from wrapping. A single sample also spans 0, so
  // it meets no positive averaging time.
  if (!firstTimestamp_ || !lastTimestamp_ || *lastTimestamp_ < *firstTimestamp_) {
    return 0.0;
  }
  return timeBase_ * static_cast<double>(*lastTimestamp_ - *firstTimestamp_);
}

void checkSupportedNode(const std::string& path) {
  static const boost::regex pattern("demods/[0-9]+/sample", boost::regex::icase);
  // Case is ignored and the whole remainder must match: "demods/3/sample" passes,
  // "demods/3/sample/x" does not.
  if (!boost::regex_match(stripDevicePrefix(path), pattern)) {
    BOOST_THROW_EXCEPTION(QVAPIException("The WMBLI sweeper only supports demodulator data."));
  }
}

// extractor_ is built from serial_, so serial_ must be declared before it in the class: members
// are initialized in declaration order.
WmbliNodeDataProcessor::WmbliNodeDataProcessor(const std::string& path,
                                               const ConstWmbSweeperParameters& plan,
                                               WmbSweeperParameters& parameters)
    : plan_(plan),
      parameters_(parameters),
      serial_(DeviceSerial::fromPath(path)),
      extractor_(std::make_unique<NodeDataExtractor>(
          plan, parameters, requireTimeBase(plan.deviceInfo.timeBase(serial_), serial_))),
      path_(path),
      demodulatorIndex_(parseDemodulatorSamplePath(path)) {
  parameters_.settledTimestamp.set(0);
}

void WmbliNodeDataProcessor::operator()(NodeDataPtr data) {
  // The extractor only ever sets this flag, so it has to be cleared before each visit.
  extractor_->gotData = false;
  data->accept(*extractor_);
  if (!extractor_->gotData) {
    BOOST_THROW_EXCEPTION(QVAPIException("Unsupported data format in the WMBLI sweeper."));
  }
  // Without filter settings of its own the demodulator waits the averaging
  // time alone.
  double need = plan_.averagingTime;
  if (demodulatorIndex_ && parameters_.demodulatorProperties.hasValue()) {
    const auto& properties = parameters_.demodulatorProperties.get();
    const auto found = properties.find({serial_, DemodulatorIndex(*demodulatorIndex_)});
    if (found != properties.end()) {
      // The longer wait wins: a time constant of 0.01 with an averagingTc of 5 needs 0.05, even if
      // averagingTime is 0.001.
      need = std::max(found->second.timeConstant * plan_.averagingTc, plan_.averagingTime);
    }
  }
  const ComplexSampleStatistics& statistics = extractor_->statistics();
  // Both the sample count and the span must be reached. Pushing does not clear the statistics, so
  // later data at the same point pushes an updated result until the index changes.
  if (statistics.sampleCount() >= plan_.averagingSamples && extractor_->span() >= need) {
    output.push({NodePath(path_), NodeStatistics(statistics)});
  }
}

data_stream::Source<StatisticsItem> makeWmbliNodeDataProcessor(
    data_stream::Source<NodeDataPtr> upstream, const std::string& path,
    const ConstWmbSweeperParameters& plan, WmbSweeperParameters& parameters) {
  // Checked before the processor is built, since its constructor already resets settledTimestamp
  // and subscribes to the index.
  checkSupportedNode(path);
  return data_stream::chainStage<StatisticsItem>(
      std::move(upstream), std::make_unique<WmbliNodeDataProcessor>(path, plan, parameters));
}

GridPointStepper::GridPointStepper(ClientSession& session, const ConstWmbSweeperParameters& plan,
                                   WmbSweeperParameters& parameters)
    : session_(session), plan_(plan), parameters_(parameters) {
  // An empty plan throws std::out_of_range here, before the index is set.
  write(plan_.gridNodeAssignments.at(0));
  parameters_.gridPointIndex.set(0);
}

void GridPointStepper::advance() {
  const std::uint64_t next = parameters_.gridPointIndex.get() + 1;
  // After the last point nothing is written, but the index still moves to the grid size: with 3
  // points it goes 0, 1, 2, 3. A further call would look up entry 4 and throw std::out_of_range.
  if (next != plan_.gridNodeAssignments.size()) {
    write(plan_.gridNodeAssignments.at(next));
  }
  parameters_.gridPointIndex.set(next);
}

// Each device of the plan gets the same assignments, in their listed order, under its own path
// prefix.
void GridPointStepper::write(const std::vector<NodeAssignment>& assignments) {
  for (const DeviceSerial& serial : plan_.devices) {
    const std::string device = serial.toLowercaseString();
    for (const NodeAssignment& assignment : assignments) {
      const NodePath path(joinPath(device, assignment.path));
      if (const auto* value = std::get_if<double>(&assignment.value)) {
        session_.setDouble(path, *value);
      } else {
        // A value that is not a double must hold a 64-bit integer; otherwise std::get throws.
        session_.setInt(path, std::get<std::int64_t>(assignment.value));
      }
    }
  }
}

}  // namespace qvn
