#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qvn::simserver {

// What a connection sends in place of the reply to the next request that
// expects one (for the hello exchange: in place of the hello message).
enum class ReplyFault {
  none,
  close,           // closes the connection
  reset,           // aborts the connection with a reset
  malformedFrame,  // a header whose total length is shorter than the header
  hugeLength,      // a header that announces 4294967295 bytes
};

// What the sample skip switch (skip samples, again once a second of device
// time or not) leaves out at device time now; a skip used once is reset.
// nextAt holds the time of the next repeated skip.
inline std::uint32_t takeSkipSamples(std::uint32_t& skip, bool everySecond, std::uint64_t& nextAt,
                                     std::uint64_t now, std::uint64_t ticksPerSecond) {
  if (skip == 0 || now < nextAt) {
    return 0;
  }
  const std::uint32_t samples = skip;
  if (everySecond) {
    nextAt = now + ticksPerSecond;
  } else {
    skip = 0;
  }
  return samples;
}

// The fault switches of one connection.
struct Faults {
  // The first reply to every request waits this long.
  std::chrono::milliseconds replyDelay{0};
  // Nothing is sent: no hello banner, no replies, no streamed data; requests
  // that arrive meanwhile are read and dropped.
  bool silent = false;
  // Every byte leaves in a write of its own.
  bool splitWrites = false;
  // Used once, then back to none.
  ReplyFault nextReply = ReplyFault::none;
  // The next block of every sample stream (demodulators, counters,
  // triggers) leaves out this many samples: a gap in its time stamps. Used
  // once, then back to 0; with skipEverySecond again once a second.
  std::uint32_t skipSamples = 0;
  bool skipEverySecond = false;
  // Tagged gets of this path get neither a value nor a reply; gets as poll
  // data get their acknowledgement but no value.
  std::string unansweredPath;
  // The blocks of every vector value leave last first.
  bool reverseVectorBlocks = false;
};

}  // namespace qvn::simserver
