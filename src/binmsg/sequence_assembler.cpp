/*
 * Joins the scope messages of one node into events, each holding one block of a shot: a record
 * head followed by samples. takeMessage runs a state machine that counts samples from the frame
 * headers, while the messages wait in the queue until a block is full or the shot is over.
 * emitShot then walks the queue from startCursor_ to endCursor_, decodes the held messages into
 * the event and writes the record. Gaps, early ends and missing pre-trigger samples become zeros
 * and clear complete_. samplesInEvent_, skipRemaining_ and prePadding_ count both channels
 * together, whereas samplesTaken_ and the shot length count per channel.
 */
#include "binmsg/sequence_assembler.hpp"

#include <algorithm>
#include <cstddef>
#include <cmath>
#include <cstring>
#include <utility>

#include "binmsg/event_decoder.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::binmsg {
namespace {

// Adding 1 wraps to 0, so frame 0 is the one expected after it; startMissingFrames and decodeBlock
// rely on this.
constexpr std::uint32_t kNoFrame = 0xFFFFFFFF;
// What an old-form frame size that fits no encoding selects.
constexpr std::uint32_t kUnknownEncoding = 0;
constexpr std::uint32_t kLastCounterValue = 0xFFFFFF;
constexpr std::int64_t kCounterRange = std::int64_t{1} << 24;
constexpr std::int64_t kContinuityLogSeconds = 5;

// Room for samples after each form's head, as the data area leaves it.
struct RecordForm {
  std::uint32_t valueType;
  std::size_t headSize;
  std::uint32_t sampleRoom;
};
// The short form is the extended record up to its channel offsets.
constexpr RecordForm kFormV1{QV_VALUE_TYPE_SCOPE_WAVE_OLD, sizeof(QVScopeEventV1), 4194280};
constexpr RecordForm kFormShort{QV_VALUE_TYPE_SCOPE_WAVE, offsetof(QVScopeWave, channeloffset),
                                4194208};
constexpr RecordForm kFormExtended{QV_VALUE_TYPE_SCOPE_WAVE_EX, sizeof(QVScopeWave), 4193920};

const RecordForm& formOf(std::int32_t apiLevel) {
  if (apiLevel == QV_API_LEVEL_1) {
    return kFormV1;
  }
  return apiLevel == QV_API_LEVEL_4 ? kFormShort : kFormExtended;
}

// An input code of the control word, widened by its nibble of the extension
// word when that is set.
std::uint8_t extendedInput(std::uint32_t code, std::uint32_t nibble) {
  if (nibble == 0) {
    return static_cast<std::uint8_t>(code);
  }
  return static_cast<std::uint8_t>((code & 7) | ((code & 8) << 1) | (nibble << 5));
}

std::uint32_t nibble(std::uint32_t value, int index) { return (value >> (4 * index)) & 0xF; }

// A sample lasts 2^rate ticks: rate 3 at a clock base of 1.8e9 gives 8 / 1.8e9, about 4.44e-9.
double sampleInterval(const ScopeFrameHeader& h, double clockBase) {
  return std::ldexp(1.0, static_cast<int>(h.rate)) / clockBase;
}

// Frames from the last decoded one through the given one, on the 24-bit
// counter of shots of single frames.
std::uint64_t framesSince(std::uint32_t lastDecoded, std::uint32_t frameNumber) {
  // With no frame decoded yet, frame 0 counts as 1. Across the wrap, going from 0xFFFFFE to 1
  // gives -16777213 + 16777216 = 3 frames.
  const std::int64_t previous = lastDecoded == kNoFrame ? -1 : std::int64_t{lastDecoded};
  std::int64_t frames = std::int64_t{frameNumber} - previous;
  if (frames < 0) {
    frames += kCounterRange;
  }
  return static_cast<std::uint64_t>(frames);
}

std::uint64_t saturatingSub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

// The timeout is built from tracker_ because the parameter has been moved from by then, so the
// class must declare tracker_ before continuationTimeout_.
SequenceAssembler::SequenceAssembler(SequenceQueue& queue, std::shared_ptr<TimeTracker> tracker,
                                     std::string path, std::int32_t apiLevel,
                                     std::chrono::nanoseconds continuationTimeout)
    : queue_(queue),
      tracker_(std::move(tracker)),
      path_(std::move(path)),
      apiLevel_(apiLevel),
      continuationDuration_(continuationTimeout),
      continuationTimeout_(tracker_, continuationTimeout) {
  // Nothing is pending until a message is taken.
  continuationTimeout_.freeze();
}

bool SequenceAssembler::processSequence(QVEvent& event, SequenceCursor& cursor) {
  // The cursor already stands behind the message to process, so its index must be at least 1.
  SessionRawSequence& sequence = queue_[cursor.index() - 1];
  sequence.markSeen();
  ScopePacketPrefix prefix;
  try {
    prefix = parsePacketPrefix(sequence);
  } catch (...) {
    // Otherwise emitShot could parse the broken message again and throw once more.
    sequence.markProcessed();
    throw;
  }
  switch (takeMessage(prefix, cursor)) {
    case Taken::emit:
      continuationTimeout_.freeze();
      return emitShot(event);
    case Taken::rejected:
      sequence.markProcessed();
      return false;
    case Taken::pending:
      break;
  }
  return false;
}

// Sends what is held without a further message: a shot of several frames once its timeout has run
// out, a shot of single frames as soon as samples are counted, since it needs no continuation.
bool SequenceAssembler::checkContinuationTimeout(QVEvent& event) {
  if (!continuationTimeout_.isFrozen() && continuationTimeout_.isExpired()) {
    logging::LogRecord(logging::error)
        << "Scope continuation was not received within timeout (10s), returning pending samples.";
    return emitAndRestart(event);
  }
  if (!isMultiFrame() && messageSamples_ > 0) {
    return emitAndRestart(event);
  }
  return false;
}

bool SequenceAssembler::emitAndRestart(QVEvent& event) {
  continuationTimeout_.freeze();
  const bool filled = emitShot(event);
  // Reset even when nothing was filled, so that the next message starts a shot instead of
  // continuing this one.
  state_ = 0;
  return filled;
}

// The order of the tests guards the parsing at the end: by then there is at least one frame, so
// firstFrame is set, and the frame is longer than its header.
bool SequenceAssembler::rejectUnusable(const ScopePacketPrefix& p) {
  const std::uint32_t h = scopeFrameHeaderSize(p.encoding);
  const char* problem = nullptr;
  if (p.frameCount == 0 || p.frameSize == h) {
    problem = "Detected empty scope frame. ";
  } else if (p.frameSize < h) {
    problem = "Too short scope frame. ";
  } else if (p.encoding == kUnknownEncoding) {
    problem = "Illegal length of scope frame. ";
  } else {
    // Frames that can never fit into one event would be sent as zeros for
    // ever. Frames of another unknown encoding are refused as invalid frames
    // by the shot they would start or join.
    const ScopeFrameHeader f = parseFrameHeader(p.firstFrame, p.frameSize, p.encoding);
    if (f.valid &&
        std::uint64_t{p.frameCount} * f.dataSizeInSamples > sampleLimitOf(p.encoding)) {
      problem = "Packet is not fitting to the block. ";
    }
  }
  if (problem != nullptr) {
    logging::LogRecord(logging::warning) << problem << p.frameCount << " frames will be ignored.";
  }
  return problem != nullptr;
}

SequenceAssembler::Taken SequenceAssembler::takeMessage(const ScopePacketPrefix& p,
                                                        SequenceCursor& cursor) {
  if (rejectUnusable(p)) {
    return Taken::rejected;
  }
  const ScopeFrameHeader f = parseFrameHeader(p.firstFrame, p.frameSize, p.encoding);
  // One message may pass through several states in one call. A state that must send a block before
  // using the message steps the cursor back and leaves state_ where the work goes on, so that the
  // message can be presented again and continue there.
  for (;;) {
    switch (state_) {
      case 0:
        if (!startShot(f, p)) {
          logging::LogRecord(logging::warning)
              << "Detected invalid scope frame. " << p.frameCount << " frames will be ignored.";
          return Taken::rejected;
        }
        shotPath_ = p.path;
        complete_ = true;
        blockCounter_ = 0;
        samplesInEvent_ = 0;
        messageSamples_ = 0;
        skipRemaining_ = skip_;
        state_ = prePadding_ > 0 ? 1 : 2;
        break;
      case 1:
        complete_ = false;
        // Padding above one block goes out as blocks of zeros: with a limit of 100, a padding of
        // 250 gives two blocks of 100 and leaves 50 zeros in front of the first samples.
        if (prePadding_ > sampleLimit_) {
          prePadding_ -= sampleLimit_;
          samplesInEvent_ = sampleLimit_;
          return emitBefore(cursor);
        }
        samplesInEvent_ = prePadding_;
        prePadding_ = 0;
        state_ = 2;
        break;
      case 2:
        if (!isMultiFrame()) {
          // Makes the message's first frame the expected one, so a shot of single frames may begin
          // at any number. Frame 0 wraps to kNoFrame.
          lastDecodedFrame_ = f.frameNumber - 1;
          state_ = 3;
        } else if (startMissingFrames(f, cursor) == Taken::emit) {
          return Taken::emit;
        }
        break;
      case 3:
        return collect(p, f, cursor);
      case 4:
        // A pass sends at most one block of zeros and leaves state_ at 4 until the shot has its
        // full length; then the message is tried as the start of a new shot.
        if (samplesTaken_ < shotHeader_.length) {
          return endShot(cursor);
        }
        state_ = 0;
        break;
      default:
        logging::LogRecord(logging::error) << "Scope decoding is in unknown state. Attempt to "
                                              "recover, some scope data may be dropped.";
        state_ = 0;
        break;
    }
  }
}

// Places the zeros of frames missing before the message's first frame.
SequenceAssembler::Taken SequenceAssembler::startMissingFrames(const ScopeFrameHeader& f,
                                                               SequenceCursor& cursor) {
  // Unsigned wrap makes this right for kNoFrame: first frame 3 gives 3 missing frames. A first
  // frame behind the last decoded one wraps to a huge count instead, 4294967293 for 3 after 5, and
  // can end in the branch below that forces the rest to 0.
  const std::uint32_t missing = f.frameNumber - lastDecodedFrame_ - 1;
  if (missing == 0) {
    state_ = 3;
    return Taken::pending;
  }
  const std::uint64_t frameSamples = shotHeader_.dataSizeInSamples;
  std::uint64_t fill = std::uint64_t{missing} * frameSamples;
  // Missing samples first use up those to be skipped. With 3 missing frames of 100 samples, 50 to
  // skip and a block limit of 120, fill drops to 250, the cut frame gives a partial of 50, and the
  // room of 70 holds no whole frame, so 2 frames remain for later blocks.
  const std::uint64_t skipped = std::min(skipRemaining_, fill);
  skipRemaining_ -= skipped;
  fill -= skipped;
  const std::uint64_t partial = fill % frameSamples;
  samplesInEvent_ += partial;
  fill -= partial;
  const std::uint64_t room = saturatingSub(sampleLimit_, samplesInEvent_);
  // Rounded down to whole frames, because progress is kept as a frame number in lastDecodedFrame_.
  const std::uint64_t take = std::min(fill, room) / frameSamples * frameSamples;
  samplesInEvent_ += take;
  if (partial > 0 || take > 0) {
    complete_ = false;
  }
  const std::uint64_t remaining = (fill - take) / frameSamples;
  if (remaining >= f.frameNumber) {
    logging::LogRecord(logging::error)
        << "remainingMissingFrames " << remaining << " exceeds packet first frame number "
        << f.frameNumber << ", forcing to 0. Diagnostic info: filling " << missing
        << " missing frames, filled " << samplesInEvent_ << " samples in block " << blockCounter_
        << ", of max " << sampleLimit_ << ", last decoded frame " << lastDecodedFrame_
        << ", first shot frame " << describeFrame(shotHeader_) << ", first packet frame "
        << describeFrame(f);
    lastDecodedFrame_ = f.frameNumber - 1;
    state_ = 3;
    return Taken::pending;
  }
  lastDecodedFrame_ = f.frameNumber - static_cast<std::uint32_t>(remaining) - 1;
  if (remaining > 0) {
    return emitBefore(cursor);
  }
  state_ = 3;
  return Taken::pending;
}

SequenceAssembler::Taken SequenceAssembler::collect(const ScopePacketPrefix& p,
                                                    const ScopeFrameHeader& f,
                                                    SequenceCursor& cursor) {
  // The message belongs to another shot: the current one is sent without it, and state 4 pads what
  // is missing before the message starts its own shot.
  if (f.sequence != shotHeader_.sequence) {
    state_ = 4;
    return emitBefore(cursor);
  }
  if (p.encoding != encoding_) {
    logging::LogRecord(logging::warning)
        << "Encoding type do not match between frames in one scope shot. " << p.frameCount
        << " frames will be ignored.";
    return Taken::rejected;
  }
  const ScopeFrameHeader l = parseFrameHeader(p.lastFrame, p.frameSize, p.encoding);
  const std::uint64_t frameSamples = shotHeader_.dataSizeInSamples;
  if (!isMultiFrame()) {
    // lastDecodedFrame_ does not move while messages are collected, so n covers all messages held
    // since the last block and replaces messageSamples_ rather than adding to it.
    const std::uint64_t n = framesSince(lastDecodedFrame_, l.frameNumber) * frameSamples;
    if (samplesInEvent_ + n > sampleLimit_) {
      state_ = 4;
      return emitBefore(cursor);
    }
    messageSamples_ = n;
    return taken(cursor);
  }
  const std::uint64_t wanted =
      saturatingSub(shotHeader_.length, samplesTaken_) * shotHeader_.channelCount;
  const std::uint64_t n =
      std::min(wanted, std::uint64_t{l.frameNumber - lastDecodedFrame_} * frameSamples);
  if (samplesInEvent_ + n > sampleLimit_) {
    // The message does not fit into this block; state 2 takes it up again and fills any gap that
    // decoding leaves in front of it.
    state_ = 2;
    return emitBefore(cursor);
  }
  messageSamples_ = n;
  if (std::uint64_t{l.frameNumber} + 1 >= shotHeader_.totalFrames) {
    state_ = 4;
    return emitWith(cursor);
  }
  return taken(cursor);
}

// The rest of a shot that ended early is sent as zeros.
SequenceAssembler::Taken SequenceAssembler::endShot(SequenceCursor& cursor) {
  // State 4 calls this while samplesTaken_ is below the length, so the difference cannot wrap.
  // With length 1000, 600 taken and two channels, 800 zeros are due, or one full block if that is
  // less.
  samplesInEvent_ = std::min<std::uint64_t>(
      sampleLimit_, (shotHeader_.length - samplesTaken_) * shotHeader_.channelCount);
  skipRemaining_ = 0;
  complete_ = false;
  return emitBefore(cursor);
}

SequenceAssembler::Taken SequenceAssembler::emitBefore(SequenceCursor& cursor) {
  // Stepping back first leaves the current message outside endCursor_, so this block is decoded
  // from earlier messages.
  cursor.stepBack();
  endCursor_ = cursor;
  return Taken::emit;
}

SequenceAssembler::Taken SequenceAssembler::emitWith(SequenceCursor& cursor) {
  endCursor_ = cursor;
  return Taken::emit;
}

SequenceAssembler::Taken SequenceAssembler::taken(SequenceCursor& cursor) {
  continuationTimeout_ = Timeout(tracker_, continuationDuration_);
  endCursor_ = cursor;
  return Taken::pending;
}

std::uint32_t SequenceAssembler::sampleLimitOf(std::uint32_t encoding) const {
  // Wide samples are stored in 4 bytes, others in 2: the extended form holds 4193920 / 2 = 2096960
  // narrow samples or 1048480 wide ones.
  const std::uint32_t size = isWideScopeEncoding(encoding) ? 4 : 2;
  return formOf(apiLevel_).sampleRoom / size;
}

bool SequenceAssembler::startShot(const ScopeFrameHeader& f, const ScopePacketPrefix& p) {
  if (!f.valid) {
    return false;
  }
  // Must be worked out before shotHeader_ is overwritten.
  const bool newShot = !shotStarted_ || f.sequence != shotHeader_.sequence;
  shotStarted_ = true;
  shotHeader_ = f;
  frameSize_ = p.frameSize;
  frameDataSize_ = static_cast<std::uint16_t>(p.frameSize - scopeFrameHeaderSize(p.encoding));
  encoding_ = p.encoding;
  samplesTaken_ = 0;
  if (f.isMultiFrame() || newShot) {
    lastDecodedFrame_ = kNoFrame;
  }
  if (f.lastTS < f.triggerTS) {
    logging::LogRecord(logging::warning)
        << "Trigger position is beyond the scope shot last sample! Considering frame as invalid.";
    return false;
  }
  // Samples per channel from the trigger through the last one, rounded to the nearest interval:
  // rate 3, triggerTS 1000 and lastTS 1060 give ((4 + 60) >> 3) + 1 = 9. The test above keeps
  // lastTS - triggerTS from being negative.
  const std::int64_t offset =
      f.isMultiFrame()
          ? static_cast<std::int64_t>(
                (((std::uint64_t{1} << f.rate) / 2 - f.triggerTS + f.lastTS) >> f.rate) + 1)
          : 0;
  const std::int64_t returned = static_cast<std::int64_t>(std::uint64_t{f.dataSizeInSamples} *
                                                          f.totalFrames / f.channelCount);
  if (returned < std::int64_t{f.length}) {
    logging::LogRecord(logging::warning)
        << "Requested scope shot length exceeds the number of actually returned samples!Scope "
           "shot will be padded with 0.";
  }
  // The shot needs preTrigger samples before the trigger and offset samples from it on. With 1000
  // returned, offset 600 and preTrigger 500, 100 per channel are missing and become padding; with
  // preTrigger 300, the first 100 are surplus and are skipped.
  if (returned < f.preTrigger + offset) {
    const std::int64_t pad = (f.preTrigger - returned + offset) * f.channelCount;
    logging::LogRecord(logging::warning)
        << "(pre-)trigger position precedes the first returned sample by " << pad
        << " samples! LastTS=" << f.lastTS << ", trigTS=" << f.triggerTS
        << ". Scope shot will be padded with 0.";
    prePadding_ = std::min<std::uint64_t>(static_cast<std::uint64_t>(pad),
                                          std::uint64_t{f.channelCount} * f.length);
    skip_ = 0;
  } else {
    prePadding_ = 0;
    skip_ = static_cast<std::uint64_t>((returned - offset - f.preTrigger) * f.channelCount);
  }
  excess_ = 0;
  clockBase_ = p.clockBase;
  sampleLimit_ = sampleLimitOf(encoding_);
  return true;
}

// Frames of a multi-frame shot must agree on lastTS, whereas single frames carry their own, so it
// is compared for the former alone.
bool SequenceAssembler::frameMatchesShot(const ScopeFrameHeader& header) const {
  const char* problem = nullptr;
  if (!header.valid) {
    problem = "Invalid frame will be ignored.";
  } else if (header.sequence != shotHeader_.sequence) {
    logging::LogRecord(logging::warning)
        << "Detected scope frame from another scope shot (current " << shotHeader_.sequence
        << ", got " << header.sequence << "). Frame will be ignored.";
    return false;
  } else if (header.totalFrames != shotHeader_.totalFrames) {
    problem = "Detected scope frame with not matching total frames count. Frame will be ignored.";
  } else if (isMultiFrame() && header.lastTS != shotHeader_.lastTS) {
    problem =
        "Detected scope frame within the shot with not matching timestamp. Frame will be "
        "ignored.";
  }
  if (problem != nullptr) {
    logging::LogRecord(logging::warning) << problem;
  }
  return problem == nullptr;
}

bool SequenceAssembler::emitShot(QVEvent& event) {
  const RecordForm& form = formOf(apiLevel_);
  event.value = event.data;
  samples_ = event.data + form.headSize;
  samplesInEvent_ = std::min<std::uint64_t>(samplesInEvent_, sampleLimit_);
  std::memset(samples_, 0, samplesInEvent_ * sampleSize());
  startCursor_.resync(queue_);
  endCursor_.resync(queue_);
  while (startCursor_.index() < endCursor_.index() && startCursor_.hasMore(queue_.size())) {
    SessionRawSequence& sequence = queue_[startCursor_.index()];
    startCursor_.advance();
    if (sequence.isSeen() && !sequence.isProcessed() &&
        parsePacketPrefix(sequence).path == shotPath_) {
      // Marked before decoding, so a message feeds at most one event even when its frames are
      // refused.
      sequence.markProcessed();
      decodeBlock(sequence);
    }
  }
  samplesTaken_ += samplesInEvent_ / shotHeader_.channelCount;
  // With length 1000, two channels and 1024 samples taken per channel, excess_ is 48 and that many
  // samples are cut from the end. writeScopeRecord needs excess_ again to place the timestamp.
  if (isMultiFrame() && samplesTaken_ > shotHeader_.length) {
    excess_ = (samplesTaken_ - shotHeader_.length) * shotHeader_.channelCount;
    samplesInEvent_ = saturatingSub(samplesInEvent_, excess_);
  }
  if (samplesInEvent_ == 0) {
    return false;
  }
  setEventPath(event, shotPath_);
  const bool valid =
      apiLevel_ == QV_API_LEVEL_1 ? writeScopeRecordV1(event) : writeScopeRecord(event);
  // Advances even when the record was refused, so writeScopeRecordV1 sees a number above 0 for
  // later blocks of the shot.
  ++blockCounter_;
  complete_ = true;
  samplesInEvent_ = 0;
  messageSamples_ = 0;
  return valid;
}

void SequenceAssembler::decodeBlock(const SessionRawSequence& sequence) {
  const ScopePacketPrefix p = parsePacketPrefix(sequence);
  if (p.frameSize != frameSize_) {
    logging::LogRecord(logging::warning)
        << "Non-matching frame size detected during scope block decoding. " << p.frameCount
        << " frames will be ignored.";
    return;
  }
  if (samplesInEvent_ + std::uint64_t{p.frameCount} * shotHeader_.dataSizeInSamples >
      sampleLimit_) {
    logging::LogRecord(logging::warning)
        << "Packet is not fitting to the block. " << p.frameCount << " frames will be ignored.";
    return;
  }
  for (std::uint32_t i = 0; i < p.frameCount; ++i) {
    const ScopeFrameHeader h =
        parseFrameHeader(p.firstFrame + std::uint64_t{i} * p.frameSize, p.frameSize, p.encoding);
    if (!frameMatchesShot(h)) {
      continue;
    }
    if (isMultiFrame() && h.frameNumber > shotHeader_.totalFrames) {
      logging::LogRecord(logging::warning)
          << "Detected scope frame counter overflow. Frame will be ignored.";
      continue;
    }
    // The 24-bit counter goes from 0xFFFFFF to 0: the value is replaced by kNoFrame so that adding
    // 1 gives 0.
    const std::uint32_t last =
        lastDecodedFrame_ == kLastCounterValue ? kNoFrame : lastDecodedFrame_;
    const std::uint32_t expected = last + 1;
    // A frame lost inside a message of a longer shot: its place stays zero.
    const bool forwardGap = isMultiFrame() && h.frameNumber > expected;
    if (h.frameNumber != expected && !forwardGap) {
      // A run of refused frames is reported at its first frame; an accepted frame sets continuity_
      // again.
      if (continuity_) {
        logging::ThrottledLogRecord(logging::warning, kContinuityLogSeconds)
            << "Detected scope frame counter continuity violation. Frames will be ignored.";
      }
      continuity_ = false;
      continue;
    }
    if (forwardGap) {
      appendZeros(std::uint64_t{h.frameNumber - expected} * shotHeader_.dataSizeInSamples);
      complete_ = false;
    }
    lastDecodedFrame_ = h.frameNumber;
    continuity_ = true;
    if (!isMultiFrame()) {
      lastTimestamp_ = h.lastTS;
    }
    decodeFrame(h);
  }
}

void SequenceAssembler::appendZeros(std::uint64_t count) {
  // Zeros due before the start of the requested samples use up the skip, just as real samples do
  // in decodeFrame.
  const std::uint64_t skipped = std::min(skipRemaining_, count);
  skipRemaining_ -= skipped;
  const std::uint64_t zeros =
      std::min(count - skipped, saturatingSub(sampleLimit_, samplesInEvent_));
  std::memset(samples_ + samplesInEvent_ * sampleSize(), 0, zeros * sampleSize());
  samplesInEvent_ += zeros;
}

void SequenceAssembler::decodeFrame(const ScopeFrameHeader& header) {
  const std::uint8_t* bytes = header.samples;
  const std::uint32_t count = header.dataSizeInSamples;
  const bool wide = isWideScopeEncoding(encoding_);
  auto put = [&](std::int32_t value) {
    if (skipRemaining_ > 0) {
      --skipRemaining_;
      return;
    }
    if (samplesInEvent_ >= sampleLimit_) {
      return;
    }
    if (wide) {
      std::memcpy(samples_ + samplesInEvent_ * 4, &value, 4);
    } else {
      const auto narrow = static_cast<std::int16_t>(value);
      std::memcpy(samples_ + samplesInEvent_ * 2, &narrow, 2);
    }
    ++samplesInEvent_;
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    if (encoding_ == 1 || encoding_ == 5) {
      // The third byte of a pair belongs to the odd sample only: the last
      // even sample of a frame may end two bytes before the sample area does.
      const std::uint8_t* p = bytes + (i / 2) * 3;
      // Samples are left-aligned in 16 bits. The bytes 34 12 AB (hex) give 0x2340 for the even
      // sample and 0xAB10 for the odd one; the low nibble of the middle byte belongs to the even
      // sample.
      const auto bits = static_cast<std::uint16_t>(
          i % 2 == 0 ? (p[0] | (p[1] << 8)) << 4 : (p[1] | (p[2] << 8)) & 0xFFF0);
      put(static_cast<std::int16_t>(bits));
    } else if (wide) {
      const std::uint8_t* p = bytes + std::size_t{i} * 3;
      // Shifting the 24 bits up by 8 puts their sign bit in bit 31, which matches the scale of
      // 2^31 in writeScopeRecord.
      const std::uint32_t bits =
          (std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16)) << 8;
      put(static_cast<std::int32_t>(bits));
    } else {
      std::int16_t sample;
      std::memcpy(&sample, bytes + std::size_t{i} * 2, 2);
      put(sample);
    }
  }
}

bool SequenceAssembler::writeScopeRecordV1(QVEvent& event) {
  if (blockCounter_ != 0) {
    logging::LogRecord(logging::warning)
        << "API v1 doesn't support block transfer, not fitting scope data discarded.";
    return false;
  }
  const ScopeFrameHeader& h = shotHeader_;
  QVScopeEventV1 record{};
  record.dt = sampleInterval(h, clockBase_);
  record.scopechannel = h.channelMask() == 2 ? 1 : 0;
  record.triggerchannel = extendedInput(nibble(h.control, 3), nibble(h.extension, 2));
  record.bwlimit = complete_ ? (h.extension >> 12) & 1 : 0xFFFF;
  std::uint64_t count = samplesInEvent_;
  if (isWideScopeEncoding(encoding_)) {
    // The form holds 16-bit samples only.
    count = 0;
  } else if (h.channelCount == 2) {
    count /= 2;
    auto* samples = reinterpret_cast<std::int16_t*>(samples_);
    for (std::uint64_t i = 0; i < count; ++i) {
      // Keeps the first channel of the interleaved pairs. This works in place because the read
      // index 2 * i is never behind the write index i.
      samples[i] = samples[2 * i];
    }
  }
  record.samplecount = static_cast<std::uint32_t>(count);
  event.valueType = kFormV1.valueType;
  event.count = 1;
  std::memcpy(event.data, &record, sizeof(record));
  return true;
}

bool SequenceAssembler::writeScopeRecord(QVEvent& event) {
  const ScopeFrameHeader& h = shotHeader_;
  const bool wide = isWideScopeEncoding(encoding_);
  QVScopeWave r{};
  if (isMultiFrame()) {
    const std::uint64_t framesAfter = std::uint64_t{h.totalFrames - lastDecodedFrame_ - 1};
    // The timestamp lies one interval after the block's last sample. With 2 frames of 100
    // single-channel samples still to come at rate 3, it is lastTS - 199 * 8. At the exact end of
    // the shot the subtraction wraps, and the result is lastTS + 8.
    const std::uint64_t samplesAfter =
        (framesAfter * h.dataSizeInSamples + excess_) / h.channelCount - 1;
    r.timestamp = h.lastTS - (samplesAfter << h.rate);
  } else {
    r.timestamp = lastTimestamp_;
  }
  r.triggertimestamp = h.triggerTS;
  r.dt = sampleInterval(h, clockBase_);
  const std::uint32_t mask = h.channelMask();
  // An empty mask counts as the first channel, in step with a channelCount of 1.
  const bool enabled[2] = {(mask & 1) != 0 || mask == 0, (mask & 2) != 0};
  const float gains[2] = {h.gain0, h.gain1};
  const double offsets[2] = {h.channel1Offset, h.channel2Offset};
  const float scale = wide ? 2147483648.0F : 32768.0F;
  for (int c = 0; c < 2; ++c) {
    r.channelenable[c] = enabled[c] ? 1 : 0;
    r.channelinput[c] = extendedInput(nibble(h.control, 1 + c), nibble(h.extension, c));
    r.channelbwlimit[c] = static_cast<std::uint8_t>((h.extension >> (12 + c)) & 1);
    if (enabled[c]) {
      r.channelscaling[c] = gains[c] / scale;
      r.channeloffset[c] = offsets[c];
    }
  }
  r.triggerenable = static_cast<std::uint8_t>((h.control >> 2) & 3);
  r.triggerinput = extendedInput(nibble(h.control, 3), nibble(h.extension, 2));
  r.sequencenumber = h.sequence;
  r.segmentnumber = h.segment;
  r.blocknumber = blockCounter_;
  r.totalsamples = h.length;
  // Either the last frame or the full length marks the end, since zeros from endShot leave
  // lastDecodedFrame_ where it was.
  const bool reachesEnd = lastDecodedFrame_ + 1 >= h.totalFrames || samplesTaken_ >= h.length;
  if (!isMultiFrame()) {
    r.datatransfermode = 3;
  } else {
    r.datatransfermode = blockCounter_ == 0 && reachesEnd ? 0 : 1;
  }
  r.blockmarker = !isMultiFrame() || reachesEnd ? 1 : 0;
  r.flags = complete_ ? 0 : 1;
  r.sampleformat = wide ? 5 : 4;
  r.samplecount =
      static_cast<std::uint32_t>(h.channelCount == 2 ? samplesInEvent_ / 2 : samplesInEvent_);
  r.totalsegments = h.totalSegments;
  const RecordForm& form = formOf(apiLevel_);
  event.valueType = form.valueType;
  event.count = 1;
  // The short form ends before the channel offsets; copying all of r would overwrite the first
  // samples, which begin there.
  std::memcpy(event.data, &r, form.headSize);
  return true;
}

}  // namespace qvn::binmsg
