/*
 * Joins incoming scope blocks into whole segments and passes these to the processor chosen by the
 * mode. addBlock first compares the block with the header of the last segment start, lets block 0
 * open a zero-filled segment, then checks and copies the block and, at the end marker, hands over
 * the segment if its sample count is complete. segment_, lastBlock_ and filled_ describe the
 * segment being built; without one, continuation blocks are dropped until the next block 0. Size
 * limits are checked before the segment's buffers are allocated.
 */
#include "modules/scope/scope_block_assembler.hpp"

#include <cmath>
#include <cstring>
#include <utility>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "modules/scope/moving_average_scope_processor.hpp"
#include "modules/scope/real_fft_scope_processor.hpp"
#include "nodedata/scope_channels.hpp"

namespace qvn::detail {
namespace {

constexpr std::uint8_t kInvalidSegment = 4;

std::uint64_t sampleBytes(std::uint8_t sampleFormat) { return sampleFormat == 0 ? 2 : 4; }

// a x b x c, or UINT64_MAX when that overflows.
std::uint64_t product(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  std::uint64_t ab = 0;
  std::uint64_t abc = 0;
  // Saturating makes an overflowing size exceed the limits in refusal; a wrapped product could
  // look small and pass.
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc)) {
    return UINT64_MAX;
  }
  return abc;
}

// Copies each enabled channel's samples of the block (channel blocks of
// samplecount samples, or interleaved) to its run in the segment, from
// position `filled` on.
template <class Sample>
void copyChannels(const CoreScopeWave& block, std::uint64_t filled, ScopeSamples<Sample>& target) {
  const auto [data, held] = heldScopeSamples<Sample>(block);
  const std::uint64_t channels = block.enabledchannels;
  const std::uint64_t count = block.samplecount;
  // A block that holds fewer samples than its header claims is not copied, so its stretch of the
  // segment stays 0.
  if (data == nullptr || held < channels * count) {
    return;
  }
  for (std::uint64_t i = 0; i < channels; ++i) {
    // With 2 channels of 1000 samples and 400 already filled, channel 1 continues at 1400.
    Sample* out = target.data() + i * block.totalsamples + filled;
    if (block.hasChannelBlocks()) {
      std::memcpy(out, data + i * count, count * sizeof(Sample));
    } else {
      for (std::uint64_t j = 0; j < count; ++j) {
        // Interleaved samples are regrouped by channel: with 2 channels, sample 3 of channel 1 is
        // data[7].
        out[j] = data[j * channels + i];
      }
    }
  }
}

}  // namespace

std::shared_ptr<ScopeProcessor> makeScopeProcessor(ScopeSettings* settings,
                                                   std::shared_ptr<ScopeNode> node,
                                                   std::shared_ptr<ChunkNameGenerator> namer,
                                                   std::shared_ptr<TimeTracker> tracker) {
  switch (settings->mode) {
    case 0:
      return std::make_shared<PassThroughScopeProcessor>(settings, std::move(node),
                                                         std::move(namer), std::move(tracker));
    case 1:
      return std::make_shared<MovingAverageScopeProcessor>(settings, std::move(node),
                                                           std::move(namer), std::move(tracker));
    case 3:
      return std::make_shared<RealFftScopeProcessor>(settings, std::move(node), std::move(namer),
                                                     std::move(tracker));
    default:
      BOOST_THROW_EXCEPTION(Exception("Unsupported scope module mode."));
  }
}

ScopeBlockAssembler::ScopeBlockAssembler(std::shared_ptr<ScopeProcessor> processor,
                                         std::string path)
    : processor_(std::move(processor)), path_(std::move(path)) {}

// Runs for continuation blocks too, and before startSegment replaces the reference, so that the
// processor's reset receives the old header along with what changed.
void ScopeBlockAssembler::compareWithReference(const CoreScopeWave& block) {
  if (!reference_) {
    return;
  }
  const CoreScopeWave& r = *reference_;
  const bool sameLayout =
      block.channelenable == r.channelenable && block.totalsegments == r.totalsegments;
  const bool sameTiming = block.dt == r.dt && block.sampleformat == r.sampleformat &&
                          block.totalsamples == r.totalsamples;
  if (!sameLayout || !sameTiming) {
    processor_->reset(sameLayout, reference_.get(), sameTiming);
  }
}

std::string ScopeBlockAssembler::refusal(const CoreScopeWave& block) const {
  // Comes first because the later sizes and the per-channel arrays rely on a count of at most 4
  // that agrees with the enable bytes.
  if (block.enabledchannels > 4 || block.enabledchannels != block.enabledChannelsBefore(4)) {
    return "its " + std::to_string(block.enabledchannels) +
           " enabled channels do not match its channel enable bytes";
  }
  const std::uint64_t segmentBytes =
      product(block.enabledchannels, block.totalsamples, sampleBytes(block.sampleFormat()));
  if (segmentBytes > kMaxScopeSegmentBytes) {
    return "a segment of '" + std::to_string(block.totalsamples) + "' samples in " +
           std::to_string(block.enabledchannels) + " channels exceeds " +
           std::to_string(kMaxScopeSegmentBytes) + " bytes";
  }
  const std::uint64_t segments = segmentCount(block);
  // The record is counted at 4 bytes per value whatever the sample type. Two int16 channels of
  // 2^28 samples just fit the segment limit at 2^30 bytes, but need 2^31 as floats and are
  // refused.
  if (product(std::uint64_t{block.enabledchannels} * segments, block.totalsamples, 4) >
      kMaxScopeRecordBytes) {
    return "a record of '" + std::to_string(segments) + "' segments of " +
           std::to_string(block.totalsamples) + " samples exceeds " +
           std::to_string(kMaxScopeRecordBytes) + " bytes";
  }
  return {};
}

bool ScopeBlockAssembler::startSegment(const CoreScopeWave& block) {
  // Drops an unfinished segment first, so if this block is refused its continuation blocks find no
  // segment and are ignored.
  segment_.reset();
  if (const std::string why = refusal(block); !why.empty()) {
    logging::LogRecord(logging::error)
        << "Scope block of '" << path_ << "' refused: " << why << ".";
    return false;
  }
  // Set only after the refusal check, so a refused block leaves the earlier reference in place.
  reference_ = std::make_shared<CoreScopeWave>(CoreScopeWave::copyHeader(block));
  // Checked before the processor begins a segment, which would otherwise
  // leave an empty record behind.
  if (block.sampleFormat() == 3) {
    logging::LogRecord(logging::error)
        << "Unknown scope sample format " << unsigned{block.sampleformat};
    return false;
  }
  segment_ = processor_->beginSegment(block);
  CoreScopeWave& wave = segment_->samples.back();
  // Starts at 0 because copyBlock adds up the samples received, and addBlock compares the sum with
  // totalsamples at the end.
  wave.samplecount = 0;
  // Keeps the sample type and drops the higher bits, 5 becoming 1, because the segment is stored
  // in channel blocks however its blocks arrive.
  wave.sampleformat &= 3U;
  const std::uint64_t size = std::uint64_t{block.enabledchannels} * block.totalsamples;
  switch (wave.sampleFormat()) {
    case 0:
      wave.int16Samples.assign(size, 0);
      break;
    case 1:
      wave.int32Samples.assign(size, 0);
      break;
    default:
      wave.floatSamples.assign(size, 0.0f);
      break;
  }
  // Makes block 0 the expected number for the check in addBlock.
  lastBlock_ = -1;
  filled_ = 0;
  return true;
}

bool ScopeBlockAssembler::fitsSegment(const CoreScopeWave& block,
                                      const CoreScopeWave& segment) const {
  return block.enabledchannels == segment.enabledchannels &&
         block.channelenable == segment.channelenable &&
         block.totalsamples == segment.totalsamples &&
         block.sampleFormat() == segment.sampleFormat() && refusal(block).empty();
}

void ScopeBlockAssembler::copyBlock(const CoreScopeWave& block, CoreScopeWave& segment) {
  segment.flags |= block.flags;
  // The last copied block's time stamp stays, while flags accumulate over the blocks.
  segment.timestamp = block.timestamp;
  segment.samplecount += block.samplecount;
  const std::uint8_t format = block.sampleformat;
  // The formats let through are 0 to 2 and 4 to 6, so the low two bits below are 0, 1 or 2 and the
  // default case means float.
  if (format == 3 || format > 6) {
    // The block's samples count as received but stay 0; the flag makes the
    // processors skip the segment.
    for (std::uint32_t i = 0; i < block.enabledchannels; ++i) {
      logging::LogRecord(logging::error)
          << "Not supported scope sample format, scope block ignored.";
      segment.flags |= kInvalidSegment;
    }
  } else {
    switch (format & 3U) {
      case 0:
        copyChannels(block, filled_, segment.int16Samples);
        break;
      case 1:
        copyChannels(block, filled_, segment.int32Samples);
        break;
      default:
        copyChannels(block, filled_, segment.floatSamples);
        break;
    }
  }
  // Advanced after the copy, which needs the old value as its start position.
  filled_ += block.samplecount;
}

bool ScopeBlockAssembler::addBlock(const CoreScopeWave& block) {
  compareWithReference(block);
  if (block.blocknumber == 0 && !startSegment(block)) {
    return false;
  }
  if (!segment_) {
    return false;
  }
  CoreScopeWave& wave = segment_->samples.back();
  // Block 0 is exempt, as it has just opened the segment. A continuation from another sequence
  // abandons the segment, and nothing is taken until the next block 0.
  if (block.blocknumber != 0 && block.sequencenumber != wave.sequencenumber) {
    logging::LogRecord(logging::warning)
        << "Detected non-matching sequence in continuation scope block. Lost data? Skip until "
           "next segment.";
    segment_.reset();
    return false;
  }
  const std::int64_t expected = lastBlock_ + 1;
  // Follows the number received, so one gap is noticed once and not again at each later block.
  lastBlock_ = block.blocknumber;
  if (block.blocknumber != expected) {
    // The block is not copied. If block 1 of three 100-sample blocks is lost, the count ends at
    // 200 of 300 and the segment is ignored. If block 1 comes twice, the count still reaches 300,
    // and only this flag tells the processor.
    wave.flags |= kInvalidSegment;
  } else if (!fitsSegment(block, wave)) {
    logging::LogRecord(logging::error)
        << "Scope block of '" << path_
        << "' does not match the channels, sample type or sample count of its segment. "
           "Invalidating scope shot.";
    // Keeps copyBlock from writing past a channel's run; the layout check before it ensures that
    // both totals are equal.
    wave.flags |= kInvalidSegment;
  } else if (filled_ + block.samplecount > block.totalsamples) {
    logging::LogRecord(logging::error)
        << "Actual number of samples in scope blocks exceeds 'totalSamples'. Invalidating scope "
           "shot.";
    wave.flags |= kInvalidSegment;
  } else {
    copyBlock(block, wave);
  }
  // A marker of 0 means more blocks follow, so the segment stays open.
  if (block.blockmarker == 0) {
    processor_->blockAppended(segment_);
    return false;
  }
  if (wave.samplecount == wave.totalsamples) {
    processor_->processSegment(segment_);
  } else {
    logging::LogRecord(logging::warning)
        << "Inconsistent segment assembly detected, ignoring segment.";
  }
  segment_.reset();
  // Also true for a segment that was ignored: the result says that the segment ended, not that it
  // was processed.
  return true;
}

}  // namespace qvn::detail
