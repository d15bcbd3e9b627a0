#pragma once

#include <chrono>
#include <cstdint>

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

// Samples left out of the streamed demodulator, counter and trigger data.
struct SampleGap {
  // Left out in front of the next block of every streamed node; 0: none.
  std::uint64_t samples = 0;
  // Again once a second of device time, not only once.
  bool everySecond = false;
};

// What the gap switch leaves out at device time now, and the switch as it
// stands afterwards; nextAt holds the time of the next repeated gap.
inline std::uint64_t takeSampleGap(SampleGap& gap, std::uint64_t& nextAt, std::uint64_t now,
                                   std::uint64_t ticksPerSecond) {
  if (gap.samples == 0 || now < nextAt) {
    return 0;
  }
  const std::uint64_t samples = gap.samples;
  if (gap.everySecond) {
    nextAt = now + ticksPerSecond;
  } else {
    gap.samples = 0;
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
  SampleGap sampleGap;
};

}  // namespace qvn::simserver
