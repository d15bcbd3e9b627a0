/*
 * Holds a connection's fault switches behind a mutex and applies them to the bytes its server
 * sends. A framed message enters transfer(type, reference), where replyFault tells whether a fault
 * is due; the message then ends in an exception, leaves through sendFrame with a false length, or
 * goes out as it is. Raw text such as the KRT banner passes through sendBytes alone, so it neither
 * waits for the reply delay nor uses up the one-shot fault.
 */
#include "simserver/fault_socket.hpp"

#include <limits>

#include "binmsg/hello.hpp"
#include "binmsg/message_format.hpp"
#include "simserver/krt_hello.hpp"

namespace qvn::simserver {

void FaultState::set(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_ = faults;
}

Faults FaultState::get() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return faults_;
}

// Reading and clearing share one lock, so a fault is handed out once and a set from another thread
// cannot fall between the two and be lost.
ReplyFault FaultState::takeNextReply() {
  std::lock_guard<std::mutex> lock(mutex_);
  const ReplyFault fault = faults_.nextReply;
  faults_.nextReply = ReplyFault::none;
  return fault;
}

std::uint32_t FaultState::takeSkipSamples(std::uint64_t now, std::uint64_t ticksPerSecond) {
  std::lock_guard<std::mutex> lock(mutex_);
  return simserver::takeSkipSamples(faults_.skipSamples, faults_.skipEverySecond, nextGapAt_, now,
                                    ticksPerSecond);
}

FaultSocket::FaultSocket(binmsg::IoSessionRaw& session, FaultState& faults, const StopSignal& stop,
                         const Version& version, ServerFamily family)
    : session_(session), faults_(faults), stop_(stop), version_(version), family_(family) {}

bool FaultSocket::serveHello() {
  beginReply();
  extensions_ = family_ == ServerFamily::krt ? sendKrtHelloMsg(*this, version_)
                                             : binmsg::sendHelloMsg(*this, version_);
  endReply();
  return extensions_;
}

void FaultSocket::transfer(const char* data, std::uint64_t size) {
  sendBytes(reinterpret_cast<const std::uint8_t*>(data), size);
}

void FaultSocket::transfer(std::uint16_t type, std::uint16_t reference) {
  const auto length = static_cast<std::uint32_t>(messageBuffer().size() + binmsg::kHeaderSize);
  switch (replyFault()) {
    case ReplyFault::close:
      throw ConnectionAbort{false};
    case ReplyFault::reset:
      throw ConnectionAbort{true};
    case ReplyFault::malformedFrame:
      // Only the announced length is false; sendFrame still sends the whole payload behind the
      // header.
      return sendFrame(type, reference, binmsg::kHeaderSize - 4);
    case ReplyFault::hugeLength:
      return sendFrame(type, reference, std::numeric_limits<std::uint32_t>::max());
    default:
      break;
  }
  if (faults_.get().splitWrites) {
    sendFrame(type, reference, length);
  } else {
    session_.transfer(type, reference);
  }
}

// The fault of the first message of a reply, after the reply delay.
ReplyFault FaultSocket::replyFault() {
  if (!replying_) {
    return ReplyFault::none;
  }
  // Cleared before the wait, so later messages of the same reply neither wait nor take a fault.
  replying_ = false;
  const auto delay = faults_.get().replyDelay;
  if (delay.count() > 0 && stop_.waitFor(delay)) {
    throw ConnectionAbort{false};
  }
  return faults_.takeNextReply();
}

void FaultSocket::sendFrame(std::uint16_t type, std::uint16_t reference,
                            std::uint32_t totalLength) {
  std::vector<std::uint8_t>& payload = messageBuffer();
  frame_.clear();
  binmsg::appendMessageHeader(frame_, type, totalLength, reference);
  frame_.insert(frame_.end(), payload.begin(), payload.end());
  // Emptied here because session_.transfer(type, reference) is bypassed; a leftover payload would
  // end up in the next message.
  payload.clear();
  sendBytes(frame_.data(), frame_.size());
}

void FaultSocket::sendBytes(const std::uint8_t* data, std::size_t size) {
  if (!faults_.get().splitWrites) {
    session_.transfer(reinterpret_cast<const char*>(data), size);
    return;
  }
  for (std::size_t i = 0; i < size; ++i) {
    session_.transfer(reinterpret_cast<const char*>(data + i), 1);
    // Flushing after each byte keeps the session from gathering them into one write.
    session_.flush();
  }
}

}  // namespace qvn::simserver
