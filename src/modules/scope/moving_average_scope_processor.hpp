#pragma once

#include <array>
#include <cstdint>

#include "modules/scope/channel_averager.hpp"
#include "modules/scope/scope_processor.hpp"

namespace qvn::detail {

// "mode" 1: each enabled channel in physical units, averaged exponentially
// with the same positions of earlier shots. While averaging, the samples are
// first moved by the trigger's distance from its nearest sample, so that
// shots whose triggers fall between samples line up.
class MovingAverageScopeProcessor : public InPlaceScopeProcessor {
 public:
  using InPlaceScopeProcessor::InPlaceScopeProcessor;

  void reset(bool sameLayout, const CoreScopeWave* referenceHeader, bool sameTiming) override;
  void processSegment(ScopeChunkPtr& record) override;

  const ChannelAverager& averager(std::size_t channel) const { return averagers_.at(channel); }

 private:
  std::array<ChannelAverager, 4> averagers_;
  bool restartPending_ = true;
};

// The trigger's signed distance from its nearest sample in samples, -0.5 to
// 0.5 (a tie gives +0.5), and the same in time-stamp ticks, rounded. Both 0
// for a wave without a positive sample interval in ticks.
struct TriggerShift {
  float samples = 0.0f;
  std::int64_t ticks = 0;
};
TriggerShift triggerShift(const CoreScopeWave& segment);

}  // namespace qvn::detail
