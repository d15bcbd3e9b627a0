/*
 * Turns the raw bytes of a scope data message into descriptions of its frames, without decoding
 * samples. parsePacketPrefix reads the message head and finds the first and last frame;
 * parseFrameHeader is then called with a frame address and the prefix's frame size and encoding.
 * Both hand out pointers into the message's payload, so their results must not outlive it. A
 * corrupt message head ends in reportCorruptedData, whereas an unusable frame is reported through
 * the valid flag.
 */
#include "binmsg/scope_frame.hpp"

#include <cstring>
#include <sstream>

#include "binmsg/payload_reader.hpp"

namespace qvn::binmsg {
namespace {

// Messages of the old form name no encoding; it follows from the frame size.
constexpr std::uint16_t kFirstOldFormWord = 8;
constexpr double kFastClockBase = 1.8e9;
constexpr double kSlowClockBase = 6e7;

// Ticks are counted in 64 bits; a sample of 2^64 ticks or more cannot be.
constexpr std::uint32_t kRateLimit = 64;

void readOldForm(std::uint16_t frameSize, ScopePacketPrefix& prefix) {
  prefix.frameSize = frameSize;
  // 64 is tried first, since multiples of 64 are also multiples of 4. Frame size 180 leaves 128
  // bytes and selects encoding 1, size 60 leaves 8 and selects 2, size 55 leaves 3 and stays
  // unknown.
  const int body = static_cast<int>(frameSize) - static_cast<int>(kShortFrameHeaderSize);
  if (body % 64 == 0) {
    prefix.encoding = 1;
    prefix.clockBase = kFastClockBase;
  } else if (body % 4 == 0) {
    prefix.encoding = 2;
    prefix.clockBase = kSlowClockBase;
  } else {
    prefix.encoding = 0;
  }
}

std::uint32_t word(const std::uint8_t* frame, int index) {
  std::uint32_t value;
  std::memcpy(&value, frame + 4 * index, sizeof(value));
  return value;
}

template <class T>
T fieldAt(const std::uint8_t* frame, std::size_t offset) {
  T value;
  std::memcpy(&value, frame + offset, sizeof(value));
  return value;
}

std::uint32_t samplesOf(std::uint32_t dwords, std::uint32_t encoding) {
  // Taken in 64 bits because dwords * 32 overflows 32 bits from 2^27 on. Two dwords are 64 bits
  // and hold 5 samples of 12 bits; the remaining 4 bits are dropped.
  const std::uint64_t bits = std::uint64_t{dwords} * 32;
  switch (encoding) {
    case 1:
    case 5:
      return static_cast<std::uint32_t>(bits / 12);
    case 2:
    case 6:
      return static_cast<std::uint32_t>(bits / 16);
    default:
      return static_cast<std::uint32_t>(bits / 24);
  }
}

}  // namespace

bool isKnownScopeEncoding(std::uint32_t encoding) {
  return encoding >= 1 && encoding <= 7 && encoding != 4;
}

bool isWideScopeEncoding(std::uint32_t encoding) { return encoding == 3 || encoding == 7; }

std::uint32_t scopeFrameHeaderSize(std::uint32_t encoding) {
  return encoding >= 5 && encoding <= 7 ? kExtendedFrameHeaderSize : kShortFrameHeaderSize;
}

ScopePacketPrefix parsePacketPrefix(const SessionRawSequence& sequence) {
  PayloadCursor cursor = sequence.payload();
  const PayloadCursor end = sequence.payloadEnd();
  ScopePacketPrefix prefix;
  readUint16(cursor, end);
  prefix.frameCount = readUint32(cursor, end);
  prefix.path = readString(cursor, end);
  // This word is the encoding when below 8; otherwise it is already the frame size of the old
  // form, which has no clock base field.
  const std::uint16_t first = readUint16(cursor, end);
  if (first < kFirstOldFormWord) {
    prefix.encoding = first;
    prefix.clockBase = readValue<double>(cursor, end);
    prefix.frameSize = readUint16(cursor, end);
  } else {
    readOldForm(first, prefix);
  }
  // The 64-bit product keeps a huge frame count from wrapping past the length check.
  const std::uint64_t frameBytes = std::uint64_t{prefix.frameCount} * prefix.frameSize;
  if (static_cast<std::uint64_t>(end - cursor) < frameBytes) {
    reportCorruptedData();
  }
  if (prefix.frameCount > 0) {
    prefix.firstFrame = cursor;
    prefix.lastFrame = cursor + std::uint64_t{prefix.frameCount - 1} * prefix.frameSize;
  }
  return prefix;
}

// Reads the header before it looks at frameSize, so the caller must have made sure that the frame
// is at least scopeFrameHeaderSize(encoding) bytes long.
ScopeFrameHeader parseFrameHeader(const std::uint8_t* frame, std::uint16_t frameSize,
                                  std::uint32_t encoding) {
  ScopeFrameHeader h;
  const std::uint32_t w0 = word(frame, 0);
  const std::uint32_t w1 = word(frame, 1);
  const std::uint32_t w2 = word(frame, 2);
  const std::uint32_t w3 = word(frame, 3);
  h.sequence = w0 & 0xFFFFFF;
  h.rate = w0 >> 24;
  h.totalFrames = w1 & 0xFFFFFF;
  h.frameNumber = w2 & 0xFFFFFF;
  // The top bytes of words 1 and 2 form the control word: 0x13 and 0x02 give 0x0213.
  h.control = (w1 >> 24) | ((w2 >> 24) << 8);
  h.channelCount = h.channelMask() == 3 ? 2 : 1;
  h.segment = static_cast<std::uint16_t>(w3 & 0xFFFF);
  h.missedTriggers = static_cast<std::uint16_t>(w3 >> 16);
  h.triggerTS = word(frame, 4) | (std::uint64_t{word(frame, 10)} << 32);
  h.length = word(frame, 5);
  h.gain0 = fieldAt<float>(frame, 24);
  h.gain1 = fieldAt<float>(frame, 28);
  h.preTrigger = fieldAt<std::int32_t>(frame, 32);
  h.dataSizeInDWords = word(frame, 9);
  h.lastTS = fieldAt<std::uint64_t>(frame, 44);
  const std::uint32_t headerSize = scopeFrameHeaderSize(encoding);
  if (headerSize == kExtendedFrameHeaderSize) {
    h.channel1Offset = fieldAt<double>(frame, 52);
    h.channel2Offset = fieldAt<double>(frame, 60);
    h.totalSegments = fieldAt<std::uint16_t>(frame, 68);
    h.extension = fieldAt<std::uint16_t>(frame, 70);
  }
  h.dataSizeInSamples = samplesOf(h.dataSizeInDWords, encoding);
  h.samples = frame + headerSize;
  const std::uint64_t sampleBytes = std::uint64_t{h.dataSizeInDWords} * 4;
  // The order matters: frameSize >= headerSize keeps the next subtraction from wrapping. The
  // assembler relies on valid for a sample count it can divide by and a rate it can shift by.
  h.valid = isKnownScopeEncoding(encoding) && frameSize >= headerSize &&
            sampleBytes <= frameSize - headerSize && h.dataSizeInSamples > 0 && h.rate < kRateLimit;
  return h;
}

std::string describeFrame(const ScopeFrameHeader& h) {
  std::ostringstream text;
  text << "[sequence=" << h.sequence << ", totalFrames=" << h.totalFrames
       << ", frameNumber=" << h.frameNumber << ", control=" << h.control
       << ", channelCount=" << h.channelCount << ", segment=" << h.segment
       << ", missedTriggers=" << h.missedTriggers << ", rate=" << h.rate << ", length=" << h.length
       << ", preTrigger=" << h.preTrigger << ", dataSizeInDWords=" << h.dataSizeInDWords
       << ", triggerTS=" << h.triggerTS << ", lastTS=" << h.lastTS << ", gain0=" << h.gain0
       << ", gain1=" << h.gain1 << ", dataSizeInSamples=" << h.dataSizeInSamples << "]";
  return text.str();
}

}  // namespace qvn::binmsg
