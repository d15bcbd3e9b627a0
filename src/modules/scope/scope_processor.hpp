#pragma once

#include <cstdint>
#include <memory>

#include "foundation/time/chunk_name_generator.hpp"
#include "foundation/time/time_tracker.hpp"
#include "foundation/time/timeout.hpp"
#include "modules/scope/scope_settings.hpp"
#include "nodedata/qv_data.hpp"

namespace qvn::detail {

using ScopeNode = qvData<CoreScopeWave>;
using ScopeChunk = qvDataChunk<CoreScopeWave>;
using ScopeChunkPtr = std::shared_ptr<ScopeChunk>;

// Turns the assembled segments of one scope path into history records, the
// chunks of the path's result node. The record assembly calls beginSegment
// at a segment's first block, blockAppended after every other block but the
// last, and processSegment once the segment is complete. Called only on the
// scope module's thread; reads the module's settings afresh at every call.
class ScopeProcessor {
 public:
  // Takes the tracker's own shared handle at once: a tracker no longer owned
  // by a shared pointer throws std::bad_weak_ptr.
  ScopeProcessor(ScopeSettings* settings, std::shared_ptr<ScopeNode> node,
                 std::shared_ptr<ChunkNameGenerator> namer, std::shared_ptr<TimeTracker> tracker);
  virtual ~ScopeProcessor() = default;
  ScopeProcessor(const ScopeProcessor&) = delete;
  ScopeProcessor& operator=(const ScopeProcessor&) = delete;

  // The shot's layout or timing changed; the arguments are informative.
  virtual void reset(bool sameLayout, const CoreScopeWave* referenceHeader, bool sameTiming) = 0;
  // The chunk whose last wave receives the segment's blocks.
  virtual ScopeChunkPtr beginSegment(const CoreScopeWave& block) = 0;
  // The chunk's last wave holds the whole segment.
  virtual void processSegment(ScopeChunkPtr& record) = 0;
  virtual void blockAppended(ScopeChunkPtr& record);

  // Of the current record, 0 to 1.
  double progress() const { return progress_; }
  // Records finished since construction or the last reset.
  std::int64_t recordCount() const { return recordCount_; }

 protected:
  // Opens a record with this header, dropping the oldest records beyond
  // "historylength" (0 and 1 keep every record).
  ScopeChunkPtr startRecord(std::shared_ptr<ChunkHeader> header);
  // Channels without a scaling get "externalscaling" over the sample type's
  // full scale.
  void applyDefaultScaling(CoreScopeWave& wave) const;
  // Moves the last record's time stamp; unless forced, at most every 10 s.
  void touchRecordTimestamp(std::uint64_t timestamp, bool force);
  void finishRecord();
  // The newest wave of the newest record; throws on a node without records.
  CoreScopeWave& lastRecordWave();

  const ScopeSettings& settings() const { return *settings_; }
  ScopeSettings& mutableSettings() { return *settings_; }
  ScopeNode& node() { return *node_; }
  ChunkNameGenerator& namer() { return *namer_; }

  double progress_ = 0.0;
  std::int64_t recordCount_ = 0;

 private:
  ScopeSettings* settings_;
  std::shared_ptr<ScopeNode> node_;
  std::shared_ptr<ChunkNameGenerator> namer_;
  std::shared_ptr<TimeTracker> tracker_;
  Timeout recordStampTimeout_;
};

// Assembles segments in a working record of its own and writes only the
// processed result into the history: one record per shot, `totalsegments`
// rows of L values per channel.
class InPlaceScopeProcessor : public ScopeProcessor {
 public:
  InPlaceScopeProcessor(ScopeSettings* settings, std::shared_ptr<ScopeNode> node,
                        std::shared_ptr<ChunkNameGenerator> namer,
                        std::shared_ptr<TimeTracker> tracker);

  void reset(bool sameLayout, const CoreScopeWave* referenceHeader, bool sameTiming) override;
  ScopeChunkPtr beginSegment(const CoreScopeWave& block) override;

 protected:
  // Checks the segment's order, number and flags, opens or reopens the
  // record and copies the segment's time stamps into it; whether the
  // segment is to be processed. `perSegmentLength` is L.
  bool acceptSegment(ScopeChunkPtr& record, std::uint64_t perSegmentLength);
  // Stamps the record and finishes it after its last segment.
  void finishSegment(ScopeChunkPtr& record);

 private:
  void checkSequence(const CoreScopeWave& segment, bool& accepted, bool& inSequence);
  void openRecord(const CoreScopeWave& segment, std::uint64_t perSegmentLength);

  ScopeChunkPtr workingChunk_;
  bool newRecordPending_ = true;
  std::uint32_t expectedSegment_ = 0;
  bool skipping_ = false;
};

// Every segment becomes a record of its own, in the sample format received.
class PassThroughScopeProcessor : public ScopeProcessor {
 public:
  using ScopeProcessor::ScopeProcessor;

  void reset(bool, const CoreScopeWave*, bool) override {}
  ScopeChunkPtr beginSegment(const CoreScopeWave& block) override;
  void processSegment(ScopeChunkPtr& record) override;
  void blockAppended(ScopeChunkPtr& record) override;

 private:
  // Scales, sizes and stamps the record of the blocks copied so far.
  const CoreScopeWave& describeBlocks(ScopeChunkPtr& record);
};

// Segments of a wave that announces none count as one.
inline std::uint32_t segmentCount(const CoreScopeWave& wave) {
  return wave.totalsegments == 0 ? 1 : wave.totalsegments;
}

}  // namespace qvn::detail
