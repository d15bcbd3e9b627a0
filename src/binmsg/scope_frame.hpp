#pragma once

#include <cstdint>
#include <string>

#include "binmsg/session_raw_sequence.hpp"

// The frames in which an instrument streams scope shots: a message of scope
// data carries a run of equally sized frames, each a header and its samples.

namespace qvn::binmsg {

// Sample encodings: 1 and 5 pack two 12-bit samples into 3 bytes, 2 and 6
// carry 16-bit samples, 3 and 7 24-bit samples; 5 to 7 use the extended frame
// header. 0 is unknown.
constexpr std::uint32_t kShortFrameHeaderSize = 52;
constexpr std::uint32_t kExtendedFrameHeaderSize = 76;

bool isKnownScopeEncoding(std::uint32_t encoding);
bool isWideScopeEncoding(std::uint32_t encoding);
std::uint32_t scopeFrameHeaderSize(std::uint32_t encoding);

// Head of a scope data message: where its frames lie and how to read them.
struct ScopePacketPrefix {
  std::uint32_t frameCount = 0;
  std::uint16_t frameSize = 0;
  std::uint32_t encoding = 0;
  double clockBase = 0;
  std::string path;
  const std::uint8_t* firstFrame = nullptr;
  const std::uint8_t* lastFrame = nullptr;
};

// Reads the head of a scope data message and checks that its frames lie
// within the payload (reportCorruptedData otherwise). With no frames, the
// frame addresses stay null.
ScopePacketPrefix parsePacketPrefix(const SessionRawSequence& sequence);

struct ScopeFrameHeader {
  // False for an unknown encoding, a sample area larger than the frame, no
  // samples, or a rate too large to count ticks with.
  bool valid = false;
  std::uint32_t sequence = 0;
  std::uint32_t rate = 0;
  std::uint32_t totalFrames = 0;
  std::uint32_t frameNumber = 0;
  std::uint32_t control = 0;
  std::uint32_t channelCount = 1;
  std::uint16_t segment = 0;
  std::uint16_t missedTriggers = 0;
  std::uint64_t triggerTS = 0;
  std::uint32_t length = 0;
  float gain0 = 0;
  float gain1 = 0;
  std::int32_t preTrigger = 0;
  std::uint32_t dataSizeInDWords = 0;
  std::uint64_t lastTS = 0;
  double channel1Offset = 0;
  double channel2Offset = 0;
  std::uint16_t totalSegments = 0;
  std::uint16_t extension = 0;
  std::uint32_t dataSizeInSamples = 0;
  const std::uint8_t* samples = nullptr;

  std::uint32_t channelMask() const { return control & 3; }
  bool isMultiFrame() const { return totalFrames > 1; }
};

// Reads the header of one frame of frameSize bytes.
ScopeFrameHeader parseFrameHeader(const std::uint8_t* frame, std::uint16_t frameSize,
                                  std::uint32_t encoding);

// The frame header as one line of text for diagnostics.
std::string describeFrame(const ScopeFrameHeader& header);

}  // namespace qvn::binmsg
