/*
 * Keeps one running average per record position, which update() seeds on the first shot and blends
 * on later ones until configure() discards them.
 */
#include "modules/scope/channel_averager.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "foundation/logging/log_record.hpp"

namespace qvn::detail {

void ChannelAverager::configure(std::int64_t weight, bool restart, std::uint64_t capacity) {
  if (weight != weight_) {
    weight_ = weight;
    const std::int64_t w = weight < 1 ? 1 : weight;
    active_ = w != 1;
    // Weight 3 gives alpha 0.5, so an average of 10 and a value of 20 make 15.
    alpha_ = 2.0f / (static_cast<float>(w) + 1.0f);
    values_.clear();
  }
  if (capacity != capacity_ || restart) {
    if (capacity > values_.max_size()) {
      throw std::length_error("Averager capacity of '" + std::to_string(capacity) +
                              "' values exceeds the vector's maximum size.");
    }
    // clear() would keep the old storage; the swap releases it before the new reserve.
    ScopeSamples<float>().swap(values_);
    values_.reserve(static_cast<std::size_t>(capacity));
    capacity_ = capacity;
  }
}

float ChannelAverager::update(std::uint64_t p, float v) {
  // With one value stored and p = 3, positions 1 and 2 become NaN and v is appended as position 3.
  if (values_.size() < p) {
    logging::LogRecord(logging::warning)
        << "Averager: data continuity violation, filling missing data with NaNs";
    values_.resize(static_cast<std::size_t>(p), std::numeric_limits<float>::quiet_NaN());
  }
  if (values_.size() == p) {
    values_.push_back(v);
    return v;
  }
  float& average = values_[static_cast<std::size_t>(p)];
  if (!std::isnan(v)) {
    average = std::isnan(average) ? v : (1.0f - alpha_) * average + alpha_ * v;
  }
  return average;
}

}  // namespace qvn::detail
