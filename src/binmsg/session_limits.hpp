#pragma once

#include <chrono>
#include <cstdint>

#include "binmsg/state_engine.hpp"

namespace qvn::binmsg {

// Time limits and size caps of one raw TCP session. The defaults are the
// production values; tests shorten them.
struct SessionLimits {
  // Connecting must succeed within this time.
  std::chrono::milliseconds connect{15000};
  // A transfer slower than this is logged as timed out.
  std::chrono::milliseconds slowTransfer{10000};
  // A transfer without completion for this long fails the session.
  std::chrono::milliseconds transferStall{60000};
  // A text line of the hello exchange must be complete within this time ...
  std::chrono::milliseconds lineTimeout{15000};
  // ... and within this many bytes, its line feed included.
  std::size_t maxLineLength = 256;
  // Largest total length a peer may announce in a message header.
  std::uint32_t maxMessageLength = session_protocol::StateEngine::kDefaultMaxMessageLength;
};

}  // namespace qvn::binmsg
