#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "binmsg/session_raw_sequence.hpp"

namespace qvn::binmsg {

// The transport of the binary message protocol as its users see it. Driven by
// one thread at a time. Calling order: the text lines of the hello exchange
// (readLine, raw transfer, flush) come before the first receive; afterwards
// any mix of composing in messageBuffer, framed transfer, flush and receive.
// Bytes reach the wire only through flush.
class ClientSocket {
 public:
  virtual ~ClientSocket() = default;

  // Runs the server side of the hello exchange; true when the client asked
  // for the protocol extensions.
  virtual bool serveHello() = 0;
  // Appends every message completed by the receives that have finished to the
  // queue, after releasing the buffers of processed messages. Never waits.
  virtual void receive(SequenceQueue& queue) = 0;
  // One text line without its line feed, blocking within the line limits.
  virtual std::string readLine() = 0;
  // Gathers a copy of the bytes, without a header.
  virtual void transfer(const char* data, std::uint64_t size) = 0;
  // Gathers a header and the message buffer, which is left empty.
  virtual void transfer(std::uint16_t type, std::uint16_t reference) = 0;
  // Puts what was gathered on the wire; waits only for the previous write.
  virtual void flush() = 0;
  virtual bool extensionsEnabled() const = 0;
  virtual std::uint64_t sessionValue() const = 0;
  // The payload of the message being composed.
  virtual std::vector<std::uint8_t>& messageBuffer() = 0;
};

}  // namespace qvn::binmsg
