/*
 * Parses three scope event formats into waves and answers questions about their layout. The first
 * format has its own parser; the later two share one and differ in how much of the head they
 * carry. Parsing checks the head, copies its fields, limits the sample count to what the event can
 * hold, and then copies the samples or points a view at them. Accessors must therefore consider
 * both stored samples and views, and a view needs the event to stay alive.
 */
#include "nodedata/core_scope_wave.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"
#include "foundation/time/time_utils.hpp"
#include "qvn/qv_types.h"

namespace qvn {
namespace {

constexpr std::size_t kHeadV1 = sizeof(QVScopeEventV1);
// The second format's head ends where channeloffset begins; the third adds the fields from there
// up to the samples.
constexpr std::size_t kHeadV2 = offsetof(QVScopeWave, channeloffset);
constexpr std::size_t kHeadV3 = offsetof(QVScopeWave, samples);
// The int16 samples that fit a 4 MiB event with the head of the first format.
constexpr std::uint64_t kMaxSamplesV1 = 2097140;
// Later formats: 4 MiB less 96 bytes, in samples of the event's type.
constexpr std::uint64_t kMaxSampleBytes = QV_EVENT_DATA_SIZE - 96;

void requireHead(std::size_t size, std::size_t head) {
  if (size < head) {
    BOOST_THROW_EXCEPTION(QVAPIException("Scope event of '" + std::to_string(size) +
                                         "' bytes is shorter than its " + std::to_string(head) +
                                         "-byte head."));
  }
}

// Where the samples of a wave come from: `channels` runs of `perChannel`
// samples, run k starting at sample k x sourceStride of the event.
struct SampleRuns {
  std::uint64_t channels = 0;
  std::uint64_t perChannel = 0;
  std::uint64_t sourceStride = 0;
};

template <class Sample, class Allocator>
void storeSamples(const std::uint8_t* samples, const SampleRuns& runs, bool copy,
                  std::vector<Sample, Allocator>& stored, const Sample*& view) {
  // Runs that follow each other without gaps can be viewed in place. Runs with gaps are copied
  // even when no copy was asked for, because a view cannot skip samples.
  const bool contiguous = runs.channels <= 1 || runs.sourceStride == runs.perChannel;
  if (!copy && contiguous) {
    view = reinterpret_cast<const Sample*>(samples);
    return;
  }
  // The stored runs are packed: run k starts at k x perChannel, whatever the stride in the event.
  stored.resize(runs.channels * runs.perChannel);
  if (stored.empty()) {
    return;
  }
  for (std::uint64_t k = 0; k < runs.channels; ++k) {
    std::memcpy(stored.data() + k * runs.perChannel, samples + k * runs.sourceStride * sizeof(Sample),
                runs.perChannel * sizeof(Sample));
  }
}

// The runs to store of `channels` x `perChannel` samples when at most `limit`
// samples may be read: interleaved samples are cut to whole frames; channel
// blocks are each cut to what the last block still has.
SampleRuns plannedRuns(std::uint64_t channels, std::uint64_t perChannel, std::uint64_t limit,
                       bool channelBlocks) {
  SampleRuns runs{channels, perChannel, perChannel};
  if (channels * perChannel <= limit) {
    return runs;
  }
  if (channelBlocks && channels > 1) {
    const std::uint64_t lastStart = (channels - 1) * perChannel;
    // With 2 channels of 100 samples and a limit of 150, the last block starts at 100 and has 50
    // samples left, so both channels keep 50 while the stride stays 100. With 3 channels the last
    // block would start at 200, beyond the limit, and no channel keeps a sample.
    runs.perChannel = lastStart < limit ? std::min(perChannel, limit - lastStart) : 0;
  } else {
    // With 2 channels and a limit of 150, 75 whole frames remain. The frames lie together at the
    // front of the event, so the stride shrinks too and the samples still count as contiguous.
    runs.perChannel = limit / std::max<std::uint64_t>(channels, 1);
    runs.sourceStride = runs.perChannel;
  }
  return runs;
}

CoreScopeWave parseEventV23(const std::uint8_t* area, std::size_t size, double timeBase, bool copy,
                            std::size_t head) {
  requireHead(size, head);
  // Zeroed first, because the shorter head fills only the front of the record.
  QVScopeWave event{};
  std::memcpy(&event, area, head);
  CoreScopeWave wave(timeBase);
  wave.timestamp = event.timestamp;
  wave.triggertimestamp = event.triggertimestamp;
  wave.dt = event.dt;
  for (std::size_t c = 0; c < 4; ++c) {
    wave.channelenable[c] = event.channelenable[c];
    wave.channelinput[c] = event.channelinput[c];
    wave.channelbwlimit[c] = event.channelbwlimit[c];
    wave.channelmath[c] = event.channelmath[c];
    wave.channelscaling[c] = event.channelscaling[c];
    wave.channeloffset[c] = head == kHeadV3 ? event.channeloffset[c] : 0.0;
  }
  wave.triggerenable = event.triggerenable;
  wave.triggerinput = event.triggerinput;
  wave.sequencenumber = event.sequencenumber;
  wave.segmentnumber = event.segmentnumber;
  // Zero makes samplesPerSegment treat the whole wave as one segment.
  wave.totalsegments = head == kHeadV3 ? event.totalsegments : 0;
  wave.blocknumber = event.blocknumber;
  wave.totalsamples = event.totalsamples;
  wave.datatransfermode = event.datatransfermode;
  wave.blockmarker = event.blockmarker;
  wave.flags = event.flags;
  wave.sampleformat = event.sampleformat;
  wave.samplecount = event.samplecount;
  // Uses the sample count as announced, before any cut below. With timestamp 1000, 4 ticks per
  // sample and 100 samples, the first sample is at 600.
  wave.firstsampletimestamp =
      wave.timestamp - static_cast<std::uint64_t>(wave.ticksPerSample()) * wave.samplecount;
  wave.enabledchannels = wave.enabledChannelsBefore(4);
  // Samples without any enabled channel are treated as one channel; a channel count of zero would
  // make the total zero and store nothing.
  if (wave.enabledchannels == 0 && wave.samplecount != 0) {
    wave.enabledchannels = 1;
  }

  const std::uint8_t type = wave.sampleFormat();
  if (type == 3) {
    logging::LogRecord(logging::error) << "Unknown sample format " << unsigned{wave.sampleformat}
                                       << ", assuming Int16 = 0.";
  }
  const std::size_t sampleSize = type == 1 || type == 2 ? 4 : 2;
  // The subtraction cannot wrap, since requireHead has made sure that size is at least head. The
  // smaller byte limit is then turned into whole samples.
  const std::uint64_t limit = std::min(kMaxSampleBytes, std::uint64_t{size - head}) / sampleSize;
  // At most 4 channels times a 32-bit count, which fits 64 bits.
  const std::uint64_t count = std::uint64_t{wave.enabledchannels} * wave.samplecount;
  const SampleRuns runs =
      plannedRuns(wave.enabledchannels, wave.samplecount, limit, wave.hasChannelBlocks());
  if (count > limit) {
    logging::LogRecord(logging::warning)
        << "Bad sample count " << count << " in scope event, truncating to the max event size.";
    // The samples cut from each channel are gone from the shot's total too.
    wave.totalsamples -= std::min<std::uint64_t>(wave.totalsamples,
                                                 wave.samplecount - runs.perChannel);
    // The header must match what is stored, because floatChannelSamples derives a view's length
    // from samplecount.
    wave.samplecount = static_cast<std::uint32_t>(runs.perChannel);
  }
  const std::uint8_t* samples = area + head;
  switch (type) {
    case 0:
      storeSamples(samples, runs, copy, wave.int16Samples, wave.int16View);
      break;
    case 1:
      storeSamples(samples, runs, copy, wave.int32Samples, wave.int32View);
      break;
    case 2:
      storeSamples(samples, runs, copy, wave.floatSamples, wave.floatView);
      break;
    default:
      logging::LogRecord(logging::error) << "Unknown sampleFormat " << unsigned{wave.sampleformat}
                                         << ", data was not processed.";
  }
  return wave;
}

}  // namespace

CoreScopeWave CoreScopeWave::copyHeader(const CoreScopeWave& other) {
  CoreScopeWave wave(other.timeBase);
  // Assigns the header base alone, so neither samples nor views come along.
  static_cast<ScopeWaveHeader&>(wave) = other;
  return wave;
}

void CoreScopeWave::assignHeader(const CoreScopeWave& other) {
  static_cast<ScopeWaveHeader&>(*this) = other;
  timeBase = other.timeBase;
  int16Samples.clear();
  int32Samples.clear();
  floatSamples.clear();
  // Views must go together with the samples, or the new header would describe the old event's
  // data.
  int16View = nullptr;
  int32View = nullptr;
  floatView = nullptr;
}

CoreScopeWave CoreScopeWave::parseEventV1(const std::uint8_t* area, std::size_t size, bool copy) {
  requireHead(size, kHeadV1);
  QVScopeEventV1 event;
  std::memcpy(&event, area, kHeadV1);
  // This format passes no time base, so the wave keeps timeBase 0.
  CoreScopeWave wave;
  wave.dt = event.dt;
  // The casts keep the low byte of these fields.
  wave.channelinput[0] = static_cast<std::uint8_t>(event.scopechannel);
  wave.triggerinput = static_cast<std::uint8_t>(event.triggerchannel);
  wave.channelbwlimit[0] = static_cast<std::uint8_t>(event.bwlimit);
  wave.flags = event.bwlimit == 0xFFFF ? 1 : 0;
  wave.enabledchannels = 1;
  wave.channelenable[0] = 1;
  wave.channeloffset[0] = 0.0;
  wave.blockmarker = 1;
  std::uint64_t count = event.samplecount;
  // Bounded both by the format's maximum and by the int16 samples that fit after the head in this
  // area.
  const std::uint64_t limit = std::min<std::uint64_t>(kMaxSamplesV1, (size - kHeadV1) / 2);
  if (count > limit) {
    logging::LogRecord(logging::error) << "Bad sample count " << count
                                       << " in scope event (v1), truncating to the max event size.";
    count = limit;
  }
  // A single run is contiguous, so without copying this ends in a view.
  storeSamples(area + kHeadV1, SampleRuns{1, count, count}, copy, wave.int16Samples,
               wave.int16View);
  wave.totalsamples = count;
  wave.samplecount = static_cast<std::uint32_t>(count);
  return wave;
}

CoreScopeWave CoreScopeWave::parseEventV2(const std::uint8_t* area, std::size_t size,
                                          double timeBase, bool copy) {
  return parseEventV23(area, size, timeBase, copy, kHeadV2);
}

CoreScopeWave CoreScopeWave::parseEventV3(const std::uint8_t* area, std::size_t size,
                                          double timeBase, bool copy) {
  return parseEventV23(area, size, timeBase, copy, kHeadV3);
}

std::uint64_t CoreScopeWave::samplesPerChannel() const {
  // The flag selects the 64-bit total instead of the 32-bit count of this record.
  return hasLongSampleCount() ? totalsamples : samplecount;
}

std::uint32_t CoreScopeWave::enabledChannelsBefore(std::size_t n) const {
  // Limited to 4, so a larger n counts all channels instead of running past the array.
  const auto end = channelenable.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(n, 4));
  return static_cast<std::uint32_t>(
      std::count_if(channelenable.begin(), end, [](std::uint8_t enabled) { return enabled != 0; }));
}

// Channel blocks exist for enabled channels alone, so the start of channel n depends on how many
// enabled channels precede it. Whether channel n itself is enabled is not checked.
std::pair<const float*, std::size_t> CoreScopeWave::floatChannelSamples(std::size_t n) const {
  // Stored samples take precedence; the view counts only when none are stored.
  const bool viewed = floatSamples.empty() && floatView != nullptr;
  const float* start = viewed ? floatView : floatSamples.data();
  const std::uint64_t held =
      viewed ? std::uint64_t{enabledchannels} * samplecount : floatSamples.size();
  const std::uint64_t perChannel = samplesPerChannel();
  const std::uint64_t before = enabledChannelsBefore(n);
  // Dividing avoids overflow in before x perChannel, which may use a 64-bit total. With 150
  // samples held and 100 per channel, one preceding channel leaves 50 samples from position 100,
  // while two give an empty range at the end.
  if (perChannel != 0 && before > held / perChannel) {
    return {start + held, 0};
  }
  const std::uint64_t first = before * perChannel;
  return {start + first, static_cast<std::size_t>(std::min(perChannel, held - first))};
}

std::int64_t CoreScopeWave::ticksPerSample() const { return truncateToInt64(dt / timeBase); }

std::uint64_t CoreScopeWave::samplesPerSegment() const {
  // Integer division drops a remainder: 1000 samples in 3 segments give 333.
  return totalsegments == 0 ? totalsamples : totalsamples / totalsegments;
}

std::size_t CoreScopeWave::memorySize() const {
  // Counts capacity, so storage kept by assignHeader is included. Viewed samples are not, as they
  // belong to the event.
  return sizeof(CoreScopeWave) + int16Samples.capacity() * sizeof(std::int16_t) +
         int32Samples.capacity() * sizeof(std::int32_t) + floatSamples.capacity() * sizeof(float);
}

}  // namespace qvn
