#include "simserver/scope_stream.hpp"

#include <algorithm>
#include <cmath>

#include "binmsg/message_format.hpp"
#include "binmsg/scope_frame.hpp"
#include "simserver/model_parts.hpp"

namespace qvn::simserver {
namespace {

// Samples of all channels in one frame, and frames in one message: a shot
// of a few thousand samples already spans several frames and messages.
constexpr std::uint32_t kMaxFrameSamples = 1024;
constexpr std::uint32_t kFramesPerMessage = 8;
constexpr std::uint32_t kSequenceMask = 0xFFFFFF;
constexpr float kGain = 1.0F;
// What the extended header reports as the inputs' offsets.
constexpr double kChannelOffsets[2] = {0.125, -0.25};
// Control word: channel 2 records input 1 (bits 8-11), channel 1 input 0;
// the scope runs free, without a trigger.
constexpr std::uint32_t kSecondInputCode = 1u << 8;

// How an encoding packs its samples; every sample is a tone at half full
// scale of its width.
struct Packing {
  std::uint32_t encoding;
  std::uint32_t bits;
  // Frames hold whole words: samples per channel come in multiples of this.
  std::uint32_t granule;
};

Packing packingOf(std::uint32_t encoding) {
  switch (encoding) {
    case 1:
    case 5:
      return {encoding, 12, 8};
    case 3:
    case 7:
      return {encoding, 24, 4};
    case 6:
      return {encoding, 16, 2};
    default:
      return {2, 16, 2};
  }
}

struct Shot {
  const ScopeState& state;
  Packing packing;
  std::uint32_t sequence;
  std::uint64_t trigger;
  std::uint32_t channels;
  std::uint32_t frames;
  std::uint32_t frameSamples;  // per channel
  std::uint16_t segment = 0;

  std::uint64_t tick() const { return std::uint64_t{1} << state.rate; }
  std::uint64_t returned() const { return std::uint64_t{frames} * frameSamples; }
  std::uint64_t lastTS() const { return trigger + (returned() - 1) * tick(); }
  std::uint32_t dataBytes() const {
    return frameSamples * channels * packing.bits / 8;
  }
  std::uint32_t headerSize() const { return binmsg::scopeFrameHeaderSize(packing.encoding); }
  std::uint16_t frameSize() const { return static_cast<std::uint16_t>(headerSize() + dataBytes()); }
};

std::uint32_t divideUp(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>((a + b - 1) / b);
}

// Whole frames of whole words; every segment is laid out alike.
Shot layoutOf(const ScopeState& state, std::uint64_t trigger, std::uint32_t sequence) {
  const Packing packing = packingOf(state.encoding);
  const std::uint32_t channels = state.channelMask == 3 ? 2 : 1;
  const std::uint32_t frames = std::max<std::uint32_t>(
      2, divideUp(std::uint64_t{state.length} * channels, kMaxFrameSamples));
  const std::uint32_t frameSamples =
      divideUp(state.length, frames * packing.granule) * packing.granule;
  return {state, packing, sequence, trigger, channels, frames, frameSamples};
}

// The segments follow each other without a gap.
std::uint64_t shotTicks(const Shot& shot) {
  return shot.returned() * shot.tick() * std::max<std::uint32_t>(1, shot.state.segments);
}

void appendScopeHead(std::vector<std::uint8_t>& message, const std::string& path,
                     std::uint32_t frameCount, std::uint16_t encoding, std::uint16_t frameSize,
                     double clockbase) {
  binmsg::buildDataHead(message, QV_VALUE_TYPE_SCOPE_WAVE, frameCount, path);
  binmsg::appendLittleEndian(message, encoding);
  binmsg::appendLittleEndian(message, clockbase);
  binmsg::appendLittleEndian(message, frameSize);
}

// The tone at the sample's time, as a signed value of `bits` bits.
std::int32_t sampleOf(double frequency, std::uint64_t timestamp, double clockbase,
                      std::uint32_t bits) {
  const double cycles = frequency * static_cast<double>(timestamp) / clockbase;
  const double half = std::ldexp(1.0, static_cast<int>(bits) - 2);
  return static_cast<std::int32_t>(
      std::lround(half * std::sin(2 * kPi * (cycles - std::floor(cycles)))));
}

void appendSamples(std::vector<std::uint8_t>& message, const std::vector<std::int32_t>& values,
                   std::uint32_t bits) {
  if (bits == 16) {
    for (std::int32_t v : values) {
      binmsg::appendLittleEndian(message, static_cast<std::int16_t>(v));
    }
  } else if (bits == 24) {
    for (std::int32_t v : values) {
      const auto u = static_cast<std::uint32_t>(v);
      message.insert(message.end(), {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                     static_cast<std::uint8_t>(u >> 16)});
    }
  } else {
    // Two 12-bit samples in three bytes, the second's low nibble in the
    // middle byte's high one.
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) {
      const auto a = static_cast<std::uint32_t>(values[i]) & 0xFFF;
      const auto b = static_cast<std::uint32_t>(values[i + 1]) & 0xFFF;
      message.insert(message.end(),
                     {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>((a >> 8) | (b << 4)),
                      static_cast<std::uint8_t>(b >> 4)});
    }
  }
}

void appendFrame(std::vector<std::uint8_t>& message, const Shot& shot, std::uint32_t number) {
  using binmsg::appendLittleEndian;
  const std::uint32_t control = shot.state.channelMask | kSecondInputCode;
  appendLittleEndian(message, shot.sequence | (shot.state.rate << 24));
  appendLittleEndian(message, shot.frames | ((control & 0xFF) << 24));
  appendLittleEndian(message, number | ((control >> 8) << 24));
  appendLittleEndian(message, std::uint32_t{shot.segment});  // no missed triggers
  appendLittleEndian(message, static_cast<std::uint32_t>(shot.trigger));
  appendLittleEndian(message, shot.state.length);
  appendLittleEndian(message, kGain);
  appendLittleEndian(message, kGain);
  appendLittleEndian(message, std::int32_t{0});  // no samples before the trigger
  appendLittleEndian(message, shot.dataBytes() / 4);
  appendLittleEndian(message, static_cast<std::uint32_t>(shot.trigger >> 32));
  appendLittleEndian(message, shot.lastTS());
  if (shot.headerSize() == binmsg::kExtendedFrameHeaderSize) {
    appendLittleEndian(message, kChannelOffsets[0]);
    appendLittleEndian(message, kChannelOffsets[1]);
    appendLittleEndian(message, static_cast<std::uint16_t>(shot.state.segments));
    appendLittleEndian(message, std::uint16_t{0});  // no extended input codes
    appendLittleEndian(message, std::uint32_t{0});
  }
  const bool both = shot.channels == 2;
  const int firstInput = shot.state.channelMask == 2 ? 1 : 0;
  const std::uint32_t bits = shot.packing.bits;
  std::vector<std::int32_t> values;
  values.reserve(std::size_t{shot.frameSamples} * shot.channels);
  const std::uint64_t first = std::uint64_t{number} * shot.frameSamples;
  for (std::uint64_t i = first; i < first + shot.frameSamples; ++i) {
    const std::uint64_t timestamp = shot.trigger + i * shot.tick();
    values.push_back(
        sampleOf(shot.state.frequencies[firstInput], timestamp, shot.state.clockbase, bits));
    if (both) {
      values.push_back(sampleOf(shot.state.frequencies[1], timestamp, shot.state.clockbase, bits));
    }
  }
  appendSamples(message, values, bits);
}

void sendSegment(const Shot& shot, const std::string& path, binmsg::ClientSocket& socket) {
  for (std::uint32_t first = 0; first < shot.frames; first += kFramesPerMessage) {
    const std::uint32_t count = std::min(kFramesPerMessage, shot.frames - first);
    std::vector<std::uint8_t>& message = socket.messageBuffer();
    appendScopeHead(message, path, count, static_cast<std::uint16_t>(shot.packing.encoding),
                    shot.frameSize(), shot.state.clockbase);
    for (std::uint32_t number = first; number < first + count; ++number) {
      appendFrame(message, shot, number);
    }
    socket.transfer(binmsg::typeCode(binmsg::MessageType::data), 0);
  }
}

}  // namespace

bool ScopeStream::stream(const DeviceModel& model, NodeId wave, binmsg::ClientSocket& socket) {
  const ScopeState state = model.scopeState(wave);
  if (!state.enabled) {
    nextTrigger_.reset();
    return false;
  }
  const DeviceModel::DeviceTime time = model.time(wave);
  const std::uint64_t now = time.now;
  const std::uint64_t tick = std::uint64_t{1} << state.rate;
  // A clock loaded anew triggers on from its new time, neither sending the
  // shots of the span it jumped over nor waiting for its old time to return.
  if (time.clockLoads != clockLoads_) {
    clockLoads_ = time.clockLoads;
    nextTrigger_.reset();
  }
  if (!nextTrigger_) {
    nextTrigger_ = (now / tick + 1) * tick;
  }
  const Shot shot = layoutOf(state, *nextTrigger_, 0);
  const std::uint64_t span = shotTicks(shot);
  if (now < *nextTrigger_ + span - tick) {
    return false;
  }
  // Each segment is a shot of its own sequence number.
  for (std::uint32_t segment = 0; segment < std::max<std::uint32_t>(1, state.segments); ++segment) {
    Shot part = layoutOf(state, *nextTrigger_ + segment * shot.returned() * tick,
                         (shots_ + 1) & kSequenceMask);
    part.segment = static_cast<std::uint16_t>(segment);
    sendSegment(part, model.path(wave), socket);
    ++shots_;
  }
  *nextTrigger_ += std::max(span, state.holdOffTicks);
  return now >= *nextTrigger_ + span - tick;
}

void buildEmptyScopeMessage(std::vector<std::uint8_t>& message, const std::string& path,
                            double clockbase) {
  appendScopeHead(message, path, 0, 2, binmsg::kShortFrameHeaderSize, clockbase);
}

}  // namespace qvn::simserver
