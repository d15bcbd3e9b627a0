#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "modules/scope/scope_processor.hpp"

namespace qvn::detail {

// The largest segment wave (sample bytes of all channels) and the largest
// record (float values of all channels and segments) that the assembly
// takes; larger ones are refused before anything is allocated.
inline constexpr std::uint64_t kMaxScopeSegmentBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMaxScopeRecordBytes = std::uint64_t{1} << 30;

// The processor of the settings' mode now: 0 pass-through, 1 moving
// average, 3 FFT; another mode throws Exception "Unsupported scope module
// mode.".
std::shared_ptr<ScopeProcessor> makeScopeProcessor(ScopeSettings* settings,
                                                   std::shared_ptr<ScopeNode> node,
                                                   std::shared_ptr<ChunkNameGenerator> namer,
                                                   std::shared_ptr<TimeTracker> tracker);

// Joins the blocks of each scope segment into one wave, channels in blocks,
// and drives the processor: beginSegment at block 0, blockAppended after
// every block but the last, processSegment once the segment is complete. A
// block that does not fit the segment begun (numbering, channels, sample
// type or count) marks the segment invalid (flags bit 2) and is not copied;
// nothing is ever read or written past a block or the segment wave.
class ScopeBlockAssembler {
 public:
  // `path` names the scope node in messages.
  ScopeBlockAssembler(std::shared_ptr<ScopeProcessor> processor, std::string path);

  // True when the block ended its segment.
  bool addBlock(const CoreScopeWave& block);

  const ScopeProcessor& processor() const { return *processor_; }

 private:
  void compareWithReference(const CoreScopeWave& block);
  bool startSegment(const CoreScopeWave& block);
  // Why the block cannot start a segment, or "".
  std::string refusal(const CoreScopeWave& block) const;
  // Whether a continuation block has the segment's layout.
  bool fitsSegment(const CoreScopeWave& block, const CoreScopeWave& segment) const;
  void copyBlock(const CoreScopeWave& block, CoreScopeWave& segment);

  std::shared_ptr<ScopeProcessor> processor_;
  std::string path_;
  ScopeChunkPtr segment_;
  std::int64_t lastBlock_ = 0;
  std::uint64_t filled_ = 0;
  std::shared_ptr<CoreScopeWave> reference_;
};

}  // namespace qvn::detail
