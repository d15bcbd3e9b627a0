#include "simserver/scope_stream.hpp"

#include <algorithm>
#include <cmath>

#include "binmsg/message_format.hpp"
#include "binmsg/scope_frame.hpp"

namespace qvn::simserver {
namespace {

constexpr std::uint16_t k16BitEncoding = 2;
constexpr std::uint32_t kSampleBytes = 2;
// Samples of all channels in one frame, and frames in one message: a shot
// of a few thousand samples already spans several frames and messages.
constexpr std::uint32_t kMaxFrameSamples = 1024;
constexpr std::uint32_t kFramesPerMessage = 8;
constexpr std::uint32_t kSequenceMask = 0xFFFFFF;
constexpr double kPi = 3.14159265358979323846;
// Gain 1 makes full scale 32768.
constexpr double kAmplitude = 16384;
constexpr float kGain = 1.0F;
// Control word: channel 2 records input 1 (bits 8-11), channel 1 input 0;
// the scope runs free, without a trigger.
constexpr std::uint32_t kSecondInputCode = 1u << 8;

struct Shot {
  const ScopeState& state;
  std::uint32_t sequence;
  std::uint64_t trigger;
  std::uint32_t channels;
  std::uint32_t frames;
  std::uint32_t frameSamples;  // per channel

  std::uint64_t tick() const { return std::uint64_t{1} << state.rate; }
  std::uint64_t returned() const { return std::uint64_t{frames} * frameSamples; }
  std::uint64_t lastTS() const { return trigger + (returned() - 1) * tick(); }
  std::uint32_t dataBytes() const { return frameSamples * channels * kSampleBytes; }
  std::uint16_t frameSize() const {
    return static_cast<std::uint16_t>(binmsg::kShortFrameHeaderSize + dataBytes());
  }
};

std::uint32_t divideUp(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::uint32_t>((a + b - 1) / b);
}

// Whole frames of an even number of samples per channel, so that every
// frame's samples fill whole words.
Shot layoutOf(const ScopeState& state, std::uint64_t trigger, std::uint32_t sequence) {
  const std::uint32_t channels = state.channelMask == 3 ? 2 : 1;
  const std::uint32_t frames = std::max<std::uint32_t>(
      2, divideUp(std::uint64_t{state.length} * channels, kMaxFrameSamples));
  const std::uint32_t frameSamples = divideUp(state.length, frames * 2) * 2;
  return {state, sequence, trigger, channels, frames, frameSamples};
}

void appendScopeHead(std::vector<std::uint8_t>& message, const std::string& path,
                     std::uint32_t frameCount, std::uint16_t frameSize, double clockbase) {
  binmsg::buildDataHead(message, QV_VALUE_TYPE_SCOPE_WAVE, frameCount, path);
  binmsg::appendLittleEndian(message, k16BitEncoding);
  binmsg::appendLittleEndian(message, clockbase);
  binmsg::appendLittleEndian(message, frameSize);
}

std::int16_t sampleOf(double frequency, std::uint64_t timestamp, double clockbase) {
  const double cycles = frequency * static_cast<double>(timestamp) / clockbase;
  return static_cast<std::int16_t>(
      std::lround(kAmplitude * std::sin(2 * kPi * (cycles - std::floor(cycles)))));
}

void appendFrame(std::vector<std::uint8_t>& message, const Shot& shot, std::uint32_t number) {
  using binmsg::appendLittleEndian;
  const std::uint32_t control = shot.state.channelMask | kSecondInputCode;
  appendLittleEndian(message, shot.sequence | (shot.state.rate << 24));
  appendLittleEndian(message, shot.frames | ((control & 0xFF) << 24));
  appendLittleEndian(message, number | ((control >> 8) << 24));
  appendLittleEndian(message, std::uint32_t{0});  // segment, missed triggers
  appendLittleEndian(message, static_cast<std::uint32_t>(shot.trigger));
  appendLittleEndian(message, shot.state.length);
  appendLittleEndian(message, kGain);
  appendLittleEndian(message, kGain);
  appendLittleEndian(message, std::int32_t{0});  // no samples before the trigger
  appendLittleEndian(message, shot.dataBytes() / 4);
  appendLittleEndian(message, static_cast<std::uint32_t>(shot.trigger >> 32));
  appendLittleEndian(message, shot.lastTS());
  const bool both = shot.channels == 2;
  const int firstInput = shot.state.channelMask == 2 ? 1 : 0;
  const std::uint64_t first = std::uint64_t{number} * shot.frameSamples;
  for (std::uint64_t i = first; i < first + shot.frameSamples; ++i) {
    const std::uint64_t timestamp = shot.trigger + i * shot.tick();
    appendLittleEndian(message,
                       sampleOf(shot.state.frequencies[firstInput], timestamp, shot.state.clockbase));
    if (both) {
      appendLittleEndian(message,
                         sampleOf(shot.state.frequencies[1], timestamp, shot.state.clockbase));
    }
  }
}

void sendShot(const Shot& shot, const std::string& path, binmsg::ClientSocket& socket) {
  for (std::uint32_t first = 0; first < shot.frames; first += kFramesPerMessage) {
    const std::uint32_t count = std::min(kFramesPerMessage, shot.frames - first);
    std::vector<std::uint8_t>& message = socket.messageBuffer();
    appendScopeHead(message, path, count, shot.frameSize(), shot.state.clockbase);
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
  const std::uint64_t now = model.now(wave);
  const std::uint64_t tick = std::uint64_t{1} << state.rate;
  if (!nextTrigger_) {
    nextTrigger_ = (now / tick + 1) * tick;
  }
  const Shot shot = layoutOf(state, *nextTrigger_, (shots_ + 1) & kSequenceMask);
  if (now < shot.lastTS()) {
    return false;
  }
  sendShot(shot, model.path(wave), socket);
  ++shots_;
  *nextTrigger_ += std::max(shot.returned() * tick, state.holdOffTicks);
  return now >= layoutOf(state, *nextTrigger_, 0).lastTS();
}

void buildEmptyScopeMessage(std::vector<std::uint8_t>& message, const std::string& path,
                            double clockbase) {
  appendScopeHead(message, path, 0, binmsg::kShortFrameHeaderSize, clockbase);
}

}  // namespace qvn::simserver
