#pragma once

#include <chrono>
#include <cstdint>

namespace qvn::binmsg {

// The time limits of a binary-message connection. The defaults are the
// production values; tests shorten them.
struct BinmsgTimeLimits {
  // Until the TCP connection to the server stands.
  std::chrono::milliseconds connect{15000};
  // A reply in general, the hello answer included.
  std::chrono::milliseconds reply{15000};
  // Connecting and disconnecting a device.
  std::chrono::milliseconds device{20000};
  // sync, echoDevice and the end of a transaction.
  std::chrono::milliseconds sync{60000};
  // After the last acknowledgement of a vector upload.
  std::chrono::milliseconds vectorAcknowledgement{15000};
  // Until every device of the older server family reported its echo ...
  std::chrono::milliseconds echo{15000};
  // ... and the pause after it.
  std::chrono::milliseconds echoSettle{40};
  // Without a poll for this long, streamed data is dropped.
  std::chrono::nanoseconds pendingData{std::chrono::seconds(10)};
  // ... or once the received messages waiting for a poll hold this many bytes.
  std::uint64_t pendingDataBytes = 256u << 20;
  // Between reads of incoming messages while requests are only queued.
  std::chrono::nanoseconds incomingCheck{std::chrono::milliseconds(500)};
  // Until the rest of a scope shot must have arrived.
  std::chrono::nanoseconds scopeContinuation{std::chrono::seconds(10)};
};

}  // namespace qvn::binmsg
