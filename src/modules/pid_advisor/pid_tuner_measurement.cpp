/*
 * Scores trial PID coefficients by how noisy and how far off zero the device's error stream is
 * while they are in force. The constructor subscribes the stream and requests its rate; noiseCost
 * then writes the trial values, syncs, and polls events into one reused buffer until enough
 * samples have gone into a running mean and variance. Coefficient vectors are packed: entry k
 * belongs to the k-th set bit of the tuner mode, so reading and writing must go by the same mode.
 */
#include "modules/pid_advisor/pid_tuner_measurement.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#include <boost/algorithm/string/case_conv.hpp>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "modules/pid_advisor/pid_fit_target.hpp"
#include "paths/node_path.hpp"
#include "session/client_session.hpp"

namespace qvn {
namespace {

constexpr double kStreamRate = 220000.0;
constexpr std::uint64_t kPollTimeoutMs = 200;

// Position is meaning here: entry n belongs to mode bit n and to entry n of the names below, so
// the two tables and the bit order must change together.
const char* const kCoefficientTemplates[] = {"/$device$/pids/$pid$/p", "/$device$/pids/$pid$/i",
                                             "/$device$/pids/$pid$/d",
                                             "/$device$/pids/$pid$/dlimittimeconstant"};
const char* const kCoefficientNames[] = {" P = ", " I = ", " D = ", " D Limit TC = "};

// The indices (0 P, 1 I, 2 D, 3 limit) of the coefficients the mode enables.
std::vector<std::size_t> enabledIndices(std::uint64_t mode) {
  std::vector<std::size_t> indices;
  for (std::size_t bit = 0; bit < 4; ++bit) {
    // Mode 5 (binary 101) gives {0, 2}, that is P and D; bits above the fourth are ignored.
    if ((mode >> bit) & 1U) {
      indices.push_back(bit);
    }
  }
  return indices;
}

// Welford's running mean and sum of squared deviations.
struct RunningNoise {
  std::uint64_t n = 0;
  double mean = 0.0;
  double squares = 0.0;
  void add(double v) {
    ++n;
    const double delta = v - mean;
    mean += delta / static_cast<double>(n);
    // One factor uses the new mean, the other the old. For 1 then 3: delta 2, mean 2, squares (3 -
    // 2) * 2 = 2, so the variance is 2 / 2 = 1.
    squares += (v - mean) * delta;
  }
};

// How many samples a measurement takes; rate and time as read, anything not a
// finite non-negative count as 0.
std::uint64_t sampleCount(double rate, double averageTime) {
  const double product = rate * averageTime;
  // Written as a negation so that NaN, which fails every comparison, also ends as 0.
  if (!(product >= 0.0)) {
    return 0;
  }
  // The maximum rounds up to 2^64 as a double, hence >=: casting 2^64 itself would be undefined.
  if (product >= static_cast<double>(std::numeric_limits<std::uint64_t>::max())) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return static_cast<std::uint64_t>(product);
}

}  // namespace

PidTunerMeasurement::PidTunerMeasurement(ClientSession& session, const std::string& device,
                                         std::uint64_t pidIndex, const PidAdvisorParams& params,
                                         const PidAdvisorSettings& settings,
                                         const std::atomic<bool>* interruptFlag)
    : session_(session),
      substitutions_("device", device),
      params_(params),
      settings_(settings),
      interruptFlag_(interruptFlag),
      event_(std::make_shared<QVEvent>()) {
  substitutions_.set("pid", std::to_string(pidIndex));
  const NodePath error(substitutions_.resolve("/$device$/pids/$pid$/stream/error"));
  // noiseCost compares lower-cased event paths with this string, so a match needs it in lower
  // case.
  errorPath_ = error.str();
  session_.subscribe(error);
  session_.setDouble(NodePath(substitutions_.resolve("/$device$/pids/$pid$/stream/rate")), kStreamRate);
}

PidTunerMeasurement::~PidTunerMeasurement() {
  // An exception leaving a destructor would terminate the program.
  try {
    session_.unsubscribe(NodePath(errorPath_));
  } catch (const std::exception& e) {
    logging::LogRecord(logging::warning) << "PID tuning could not unsubscribe '" << errorPath_ << "': " << e.what();
  }
}

NodePath PidTunerMeasurement::coefficientPath(std::size_t index) const {
  return NodePath(substitutions_.resolve(kCoefficientTemplates[index]));
}

std::vector<double> PidTunerMeasurement::readDeviceCoefficients() {
  std::vector<double> coefficients;
  for (const std::size_t index : enabledIndices(settings_.tunerMode)) {
    coefficients.push_back(session_.getDouble(coefficientPath(index)));
  }
  return coefficients;
}

void PidTunerMeasurement::writeCoefficients(const std::vector<double>& coefficients) {
  const std::vector<std::size_t> indices = enabledIndices(settings_.tunerMode);
  // The shorter of the two lists sets the end; coefficients outside the mode keep their device
  // values.
  for (std::size_t k = 0; k < indices.size() && k < coefficients.size(); ++k) {
    session_.setDouble(coefficientPath(indices[k]), coefficients[k]);
  }
}

double PidTunerMeasurement::noiseCost(const std::vector<double>& coefficients) {
  const std::vector<std::size_t> indices = enabledIndices(settings_.tunerMode);
  std::ostringstream text;
  for (std::size_t k = 0; k < indices.size() && k < coefficients.size(); ++k) {
    session_.setDouble(coefficientPath(indices[k]), coefficients[k]);
    text << kCoefficientNames[indices[k]] << coefficients[k];
  }
  logging::LogRecord(logging::debug) << text.str();
  // Sampling sooner could count errors that still belong to the previous trial's coefficients.
  session_.sync();
  // Read back instead of using kStreamRate, so the sample count follows the rate the node reports.
  const double rate = session_.getDouble(NodePath(substitutions_.resolve("/$device$/pids/$pid$/stream/rate")));
  const std::uint64_t wanted = sampleCount(rate, settings_.tunerAverageTime);
  RunningNoise noise;
  QVEvent& event = *event_;
  while (noise.n < wanted) {
    // Tested before each poll, skipped events included, because otherwise the loop ends only once
    // enough samples are in.
    if (interruptFlag_ != nullptr && interruptFlag_->load(std::memory_order_relaxed)) {
      BOOST_THROW_EXCEPTION(QVInterruptException("PID tuning interrupted."));
    }
    if (!session_.pollEvent(event, kPollTimeoutMs) || event.valueType == 0 || event.count == 0) {
      continue;
    }
    event.path[QV_EVENT_PATH_SIZE - 1] = '\0';
    if (boost::algorithm::to_lower_copy(std::string(event.path)) != errorPath_) {
      continue;
    }
    // Only the double kinds carry the error signal; other bytes are never read as doubles.
    const bool plain = event.valueType == QV_VALUE_TYPE_DOUBLE_DATA;
    if (!plain && event.valueType != QV_VALUE_TYPE_DOUBLE_DATA_TS) {
      continue;
    }
    const std::size_t size = plain ? sizeof(double) : sizeof(QVDoubleDataTS);
    // The event's own count is capped by what its data buffer can hold, so the copy below stays
    // inside it.
    const std::uint64_t count = std::min<std::uint64_t>(event.count, QV_EVENT_DATA_SIZE / size);
    for (std::uint64_t k = 0; k < count && noise.n < wanted; ++k) {
      double value = 0.0;
      // A timestamped entry starts with its 64-bit time, which is skipped; memcpy avoids relying
      // on the buffer's alignment.
      std::memcpy(&value, event.data + k * size + (plain ? 0 : sizeof(std::uint64_t)), sizeof(double));
      noise.add(value);
    }
  }
  const double variance = noise.squares / static_cast<double>(noise.n);
  // Samples 1 and 3 have variance 1 and mean 2, so they cost 1 + 4 = 5: a steady offset is
  // penalised as well as noise.
  return variance * variance + noise.mean * noise.mean;
}

}  // namespace qvn
