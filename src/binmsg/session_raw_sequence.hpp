#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

// One received binary message and the bookkeeping with which its consumers
// walk and release the receive queue.

namespace qvn::binmsg {

// A complete received message. The payload points into a receive buffer or a
// temporary slot of the session; it stays valid until the sequence has been
// released by a later receive.
class SessionRawSequence {
 public:
  SessionRawSequence(std::uint16_t type, std::uint32_t payloadLength, std::uint16_t reference,
                     const std::uint8_t* payload, std::string path, std::uint64_t sequenceNumber,
                     std::uint16_t bufferId);

  std::uint16_t type() const { return type_; }
  std::uint32_t payloadLength() const { return payloadLength_; }
  std::uint16_t reference() const { return reference_; }
  // Null when the message carried no payload.
  const std::uint8_t* payload() const { return payload_; }
  const std::uint8_t* payloadEnd() const { return payload_ + payloadLength_; }
  const std::string& path() const { return path_; }
  std::uint64_t sequenceNumber() const { return sequenceNumber_; }
  std::uint16_t bufferId() const { return bufferId_; }
  std::uint16_t flags() const { return flags_; }

  void markProcessed() { flags_ |= kProcessed; }
  bool isProcessed() const { return (flags_ & kProcessed) != 0; }
  void markReleased() { flags_ |= kReleased; }
  bool isReleased() const { return (flags_ & kReleased) != 0; }
  void markSeen() { flags_ |= kSeen; }
  bool isSeen() const { return (flags_ & kSeen) != 0; }
  void markHeld() { flags_ |= kHeld; }
  void clearHeld() { flags_ &= static_cast<std::uint16_t>(~kHeld); }
  // Neither used up nor taken by another consumer.
  bool isAvailable() const { return (flags_ & (kProcessed | kHeld)) == 0; }

 private:
  static constexpr std::uint16_t kProcessed = 1;
  static constexpr std::uint16_t kReleased = 2;
  static constexpr std::uint16_t kSeen = 4;
  static constexpr std::uint16_t kHeld = 8;

  std::uint16_t type_;
  std::uint32_t payloadLength_;
  std::uint16_t reference_;
  const std::uint8_t* payload_;
  std::string path_;
  std::uint64_t sequenceNumber_;
  std::uint16_t bufferId_;
  std::uint16_t flags_ = 0;
};

using SequenceQueue = std::deque<SessionRawSequence>;

// A consumer's position in the queue; resync after every receive keeps it on
// the same message although the front of the queue may have been dropped.
class SequenceCursor {
 public:
  void advance() { ++index_; }
  void stepBack() { --index_; }
  bool hasMore(std::size_t queueSize) const { return index_ < queueSize; }
  void resync(const SequenceQueue& queue);
  std::uint64_t index() const { return index_; }

 private:
  bool valid_ = false;
  std::uint64_t frontNumber_ = 0;
  std::uint64_t index_ = 0;
};

// Keeps one sequence away from every other consumer while it is used; when
// the handle ends the sequence counts as processed. The sequence must stay in
// its queue for the handle's lifetime, which holding it guarantees.
class SequenceHandle {
 public:
  SequenceHandle() = default;
  explicit SequenceHandle(SessionRawSequence& sequence);
  SequenceHandle(SequenceHandle&& other) noexcept;
  SequenceHandle& operator=(SequenceHandle&& other) noexcept;
  SequenceHandle(const SequenceHandle&) = delete;
  SequenceHandle& operator=(const SequenceHandle&) = delete;
  ~SequenceHandle();

  SessionRawSequence* get() const { return sequence_; }
  SessionRawSequence& operator*() const { return *sequence_; }
  SessionRawSequence* operator->() const { return sequence_; }
  explicit operator bool() const { return sequence_ != nullptr; }

 private:
  void finish();
  SessionRawSequence* sequence_ = nullptr;
};

// Gives back every buffer whose messages have all been processed (once per
// run of messages in one buffer) and drops released messages from the front.
void releaseBuffers(SequenceQueue& queue, const std::function<void(std::uint16_t)>& release);

// The single failure of every payload decoder: logs and throws Exception
// "Corrupted data detected in the communication between an API session and
// the data server.".
[[noreturn]] void reportCorruptedData();

}  // namespace qvn::binmsg
