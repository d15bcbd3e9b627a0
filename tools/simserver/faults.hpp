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
  // The next demodulator stream to send leaves out this many samples: a gap
  // in its time stamps. Used once, then back to 0.
  std::uint32_t skipSamples = 0;
  // Tagged gets of this path get neither a value nor a reply.
  std::string unansweredPath;
};

}  // namespace qvn::simserver
