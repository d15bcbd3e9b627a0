/*
 * Builds records in a path's node from incoming segments, in two ways. The in-place processor
 * collects each segment in a reused working chunk, checks its number and flags, and keeps one
 * record with room for all segments; the pass-through one gives every segment a record of its own,
 * visible from its first block. Both begin with beginSegment and end by marking the record
 * finished. The module can move records out of the shared node between calls, so a record opened
 * earlier may be gone. Errors go back to the module through the settings and a changed flag.
 */
#include "modules/scope/scope_processor.hpp"

#include <chrono>
#include <cmath>
#include <numeric>
#include <utility>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "nodedata/scope_channels.hpp"

namespace qvn::detail {
namespace {

constexpr std::chrono::seconds kRecordStampInterval{10};

std::uint64_t recordBytes(const ScopeChunk& record) {
  // The typed zero makes the sum run in 64 bits; a plain 0 would add up in int.
  return std::accumulate(record.samples.begin(), record.samples.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const CoreScopeWave& wave) {
                           return sum + wave.memorySize();
                         });
}

}  // namespace

ScopeProcessor::ScopeProcessor(ScopeSettings* settings, std::shared_ptr<ScopeNode> node,
                               std::shared_ptr<ChunkNameGenerator> namer,
                               std::shared_ptr<TimeTracker> tracker)
    : settings_(settings),
      node_(std::move(node)),
      namer_(std::move(namer)),
      tracker_(std::move(tracker)),
      recordStampTimeout_(tracker_->shared_from_this(), kRecordStampInterval) {}

void ScopeProcessor::blockAppended(ScopeChunkPtr&) {}

ScopeChunkPtr ScopeProcessor::startRecord(std::shared_ptr<ChunkHeader> header) {
  const std::uint64_t history = settings_->historylength;
  // Room is made before growing, so the limit holds with the new record counted: at a length of
  // 100, a full node is cut to 99 and then grows to 100.
  if (history > 1 && node_->chunkCount() >= history) {
    node_->ensureChunkCount(history - 1);
  }
  node_->growBy(1);
  ScopeChunkPtr record = node_->chunks().back();
  record->header = std::move(header);
  return record;
}

void ScopeProcessor::applyDefaultScaling(CoreScopeWave& wave) const {
  const std::uint8_t type = wave.sampleFormat();
  // Integer samples are brought to a full scale of 1: format 0 divides by 2^15, format 1 by 2^31,
  // and other formats stay as they are. An external scaling of 1.0 gives about 0.0000305 for
  // format 0.
  const double fullScale = type == 0 ? 32768.0 : type == 1 ? 2147483648.0 : 1.0;
  const auto scaling = static_cast<float>(settings_->externalscaling / fullScale);
  for (std::size_t c = 0; c < 4; ++c) {
    // NaN marks a scaling that is still open; one already set is kept. A second call on the same
    // wave therefore changes nothing.
    if (wave.channelenable[c] != 0 && std::isnan(wave.channelscaling[c])) {
      wave.channelscaling[c] = scaling;
    }
  }
}

// Without force the node's time moves at most once per kRecordStampInterval, however many blocks
// arrive. A forced stamp starts the interval anew as well.
void ScopeProcessor::touchRecordTimestamp(std::uint64_t timestamp, bool force) {
  if (!force && !recordStampTimeout_.isExpired()) {
    return;
  }
  recordStampTimeout_.restart();
  node_->setContinuousTime(timestamp);
}

void ScopeProcessor::finishRecord() {
  node_->lastChunk().header->setFlag(ChunkHeader::kFinished, true);
  // Once this is above 0, later records no longer pull the progress back below 1.
  ++recordCount_;
}

CoreScopeWave& ScopeProcessor::lastRecordWave() {
  ScopeChunk& record = node_->lastChunk();
  if (record.samples.empty()) {
    BOOST_THROW_EXCEPTION(QVAPIException("The last scope record holds no wave."));
  }
  return record.samples.back();
}

InPlaceScopeProcessor::InPlaceScopeProcessor(ScopeSettings* settings,
                                             std::shared_ptr<ScopeNode> node,
                                             std::shared_ptr<ChunkNameGenerator> namer,
                                             std::shared_ptr<TimeTracker> tracker)
    : ScopeProcessor(settings, std::move(node), std::move(namer), std::move(tracker)),
      workingChunk_(makeScopeChunk()) {}

// The working chunk and the records in the node stay; only the sequence state and the count start
// over. The next accepted segment opens a new record.
void InPlaceScopeProcessor::reset(bool, const CoreScopeWave*, bool) {
  newRecordPending_ = true;
  expectedSegment_ = 0;
  skipping_ = false;
  recordCount_ = 0;
}

ScopeChunkPtr InPlaceScopeProcessor::beginSegment(const CoreScopeWave& block) {
  // A new header each time, because openRecord gives this one to the record. Reusing the object
  // would let later segments rewrite the header of a stored record.
  workingChunk_->header = std::make_shared<ChunkHeader>(block.firstsampletimestamp, std::string());
  if (workingChunk_->samples.empty()) {
    workingChunk_->samples.push_back(CoreScopeWave::copyHeader(block));
  } else {
    workingChunk_->samples.back().assignHeader(block);
  }
  return workingChunk_;
}

// A gap is accepted but marked: of 4 segments, receiving 3 when 2 was expected logs the loss,
// clears inSequence and expects 0 next. A number beyond the segment count starts skipping instead,
// which refuses segments until number 0 arrives.
void InPlaceScopeProcessor::checkSequence(const CoreScopeWave& segment, bool& accepted,
                                          bool& inSequence) {
  const std::uint32_t number = segment.segmentnumber;
  if (number == expectedSegment_) {
    skipping_ = false;
  } else if (skipping_) {
    accepted = false;
    inSequence = false;
  } else {
    inSequence = false;
    logging::LogRecord(logging::warning) << "Segments lost: received segment " << number
                                         << ", expected " << expectedSegment_;
    expectedSegment_ = number;
  }
  // True for a segment that matched or was just resynchronised to. While skipping, the expectation
  // stays at 0.
  if (number == expectedSegment_) {
    expectedSegment_ = number + 1 >= segmentCount(segment) ? 0 : number + 1;
  }
  if (number >= segmentCount(segment)) {
    logging::LogRecord(logging::warning)
        << "Scope segment number higher than configured segments - skipping until next record. "
        << "Using API level larger than 4 may resolve this issue.";
    expectedSegment_ = 0;
    skipping_ = true;
    inSequence = false;
    accepted = false;
  }
}

void InPlaceScopeProcessor::openRecord(const CoreScopeWave& segment,
                                       std::uint64_t perSegmentLength) {
  ScopeChunkPtr record = startRecord(workingChunk_->header);
  record->header->name = namer().makeHistoryEntryName(record->header->createdtimestamp);
  record->samples.push_back(CoreScopeWave::copyHeader(segment));
  CoreScopeWave& target = record->samples.back();
  const std::uint64_t segments = segmentCount(segment);
  target.sampleformat = 2;
  target.flags |= 8U;
  target.totalsegments = static_cast<std::uint32_t>(segments);
  // The record gets space for all segments at once, with zeros where one is missing. For 2
  // channels, 4 segments and 1000 samples that is 8000 floats, while totalsamples counts per
  // channel and is 4000.
  target.floatSamples.assign(segment.enabledchannels * segments * perSegmentLength, 0.0f);
  target.totalsamples = segments * perSegmentLength;
  target.samplecount = 0;
  record->header->gridrows = static_cast<std::uint32_t>(segments);
  record->header->gridcols = static_cast<std::uint32_t>(perSegmentLength);
  // Taken after the samples are allocated, so that they are part of the size.
  record->header->chunksizebytes = recordBytes(*record);
}

bool InPlaceScopeProcessor::acceptSegment(ScopeChunkPtr& record, std::uint64_t perSegmentLength) {
  CoreScopeWave& segment = record->samples.back();
  bool accepted = true;
  bool inSequence = true;
  // Runs before the flags are looked at, so a flagged segment still moves the expected number on.
  checkSequence(segment, accepted, inSequence);
  // A flagged segment is refused, but the code below still opens or marks a record for it, so the
  // loss shows in the record's flags.
  if (segment.flags != 0) {
    logging::ThrottledLogRecord(logging::warning, 5) << "Invalid scope segment - skipping";
    mutableSettings().error = segment.flags;
    mutableSettings().errorChanged = true;
    inSequence = false;
    accepted = false;
  }
  // With lastreplace, segment 0 goes to the last record again instead of opening another.
  if (!settings().lastreplace && segment.segmentnumber == 0) {
    newRecordPending_ = true;
  }
  // A read may have moved every finished record out: a segment that would
  // only mark the last record has nowhere to go, and one to be kept opens a
  // record of its own.
  if (!newRecordPending_ && node().chunkCount() == 0) {
    if (!accepted) {
      logging::ThrottledLogRecord(logging::warning, 5)
          << "Scope segment " << segment.segmentnumber << " of a record already read - skipping";
      return false;
    }
    newRecordPending_ = true;
  }
  applyDefaultScaling(segment);
  // Remembered before the pending mark is cleared, as the header update below depends on it.
  const bool opening = newRecordPending_;
  if (opening) {
    openRecord(segment, perSegmentLength);
    newRecordPending_ = false;
  }
  CoreScopeWave& target = lastRecordWave();
  if (opening || segment.segmentnumber == 0) {
    // A record being reused drops the flags of its earlier round, back to the value 8, and counts
    // as unfinished until its last segment.
    if (!opening) {
      target.flags = 8;
      node().lastChunk().header->setFlag(ChunkHeader::kFinished, false);
    }
    // Follows the first segment of every round, so one without flags clears the error left by an
    // earlier record.
    mutableSettings().error = segment.flags;
    mutableSettings().errorChanged = true;
  }
  target.timestamp = segment.timestamp;
  target.firstsampletimestamp = segment.firstsampletimestamp;
  target.triggertimestamp = segment.triggertimestamp;
  target.segmentnumber = segment.segmentnumber;
  target.sequencenumber = segment.sequencenumber;
  target.flags |= segment.flags;
  if (!inSequence) {
    target.flags |= 1U;
  }
  // Measures the first record only: segment number 1 of 4 gives 2 / 4 = 0.5. After a finished
  // record it stays at 1.
  progress_ = recordCount_ > 0 ? 1.0
                               : static_cast<double>(target.segmentnumber + 1) /
                                     static_cast<double>(segmentCount(target));
  return accepted;
}

void InPlaceScopeProcessor::finishSegment(ScopeChunkPtr& record) {
  touchRecordTimestamp(record->samples.back().timestamp, true);
  const CoreScopeWave& target = lastRecordWave();
  // Numbers start at 0, so number 3 completes a record of 4. Only the last number counts: segments
  // lost on the way do not keep the record open.
  if (target.segmentnumber + 1 >= segmentCount(target)) {
    finishRecord();
  }
}

ScopeChunkPtr PassThroughScopeProcessor::beginSegment(const CoreScopeWave& block) {
  const std::string name = namer().makeHistoryEntryName(block.firstsampletimestamp);
  // The record enters the node before its samples do. A read in between finds it unfinished, hands
  // out a copy and leaves the record here to be filled.
  ScopeChunkPtr record =
      startRecord(std::make_shared<ChunkHeader>(block.firstsampletimestamp, name));
  record->samples.push_back(CoreScopeWave::copyHeader(block));
  progress_ = 0.0;
  return record;
}

void PassThroughScopeProcessor::blockAppended(ScopeChunkPtr& record) {
  // A total of 0 samples counts as complete, which also avoids dividing by zero.
  const CoreScopeWave& wave = describeBlocks(record);
  progress_ = recordCount_ > 0 || wave.totalsamples == 0
                  ? 1.0
                  : static_cast<double>(wave.samplecount) / static_cast<double>(wave.totalsamples);
}

// A segment of one block gets no blockAppended call, and its record would
// otherwise keep neither a scaling nor a size.
void PassThroughScopeProcessor::processSegment(ScopeChunkPtr& record) {
  describeBlocks(record);
  finishRecord();
  progress_ = 1.0;
}

// Runs after each added block and once more at the end, as the size grows with the samples. The
// stamp is not forced, so the node's time may lag behind the blocks by up to the interval.
const CoreScopeWave& PassThroughScopeProcessor::describeBlocks(ScopeChunkPtr& record) {
  CoreScopeWave& wave = record->samples.back();
  applyDefaultScaling(wave);
  record->header->chunksizebytes = recordBytes(*record);
  touchRecordTimestamp(wave.timestamp, false);
  return wave;
}

}  // namespace qvn::detail
