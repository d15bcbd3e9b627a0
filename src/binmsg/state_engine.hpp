#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "binmsg/byte_source.hpp"
#include "binmsg/session_raw_sequence.hpp"

namespace qvn::binmsg::session_protocol {

// Storage of payloads that were assembled from several receives. Slot i has
// the id firstId + i; an empty slot is free. Ids fit in 16 bits.
class TemporaryBuffers {
 public:
  explicit TemporaryBuffers(std::uint32_t firstId) : firstId_(firstId) {}

  // Moves the bytes into a free slot (the vector gets that slot's empty
  // storage back) and returns the slot's id.
  std::uint16_t swapIn(PayloadStorage& bytes);
  // Frees the slot, keeping its storage; trims empty slots at the end while
  // more than four exist.
  void release(std::uint16_t id);
  const std::uint8_t* data(std::uint16_t id) const;
  std::size_t slotCount() const { return slots_.size(); }
  // The storage of every slot.
  std::size_t heldBytes() const;

 private:
  std::uint32_t firstId_;
  std::vector<PayloadStorage> slots_;
};

// Cuts the received byte stream into messages, whatever the boundaries of the
// receives, and appends one SessionRawSequence per complete message to the
// caller's queue. A payload that lies inside one receive is not copied; the
// rest of one that spans receives can be received straight into its place.
// Violations of the framing throw: the rest of the stream cannot be trusted.
class StateEngine {
 public:
  enum State : std::uint32_t {
    ExpectHeader = 0,
    HeaderRest = 1,
    PathLengthLow = 2,
    PathLengthHigh = 3,
    PathBytes = 4,
    Payload = 5,
    // The rest of a dropped reply.
    Discard = 6,
  };

  static constexpr std::uint32_t kDefaultMaxMessageLength = 256u << 20;

  explicit StateEngine(std::uint32_t firstTemporaryId,
                       std::uint32_t maxMessageLength = kDefaultMaxMessageLength);

  // One step on the unread bytes of the buffer; call while it has data.
  void process(ByteSource& buffer, SequenceQueue& queue);

  // Whether the current message carries a path after its header.
  bool hasPath() const;
  void setState(std::uint32_t state) { state_ = state; }
  std::uint32_t state() const { return state_; }
  void setCurrentBufferId(std::uint16_t id) { currentBufferId_ = id; }
  // Set when a message pointing into the current buffer was emitted.
  bool held() const { return held_; }
  // The buffer or temporary slot of the newest message.
  std::uint16_t newestBufferId() const { return newestBufferId_; }
  void clearHeld() { held_ = false; }
  TemporaryBuffers& temporaryBuffers() { return temporaryBuffers_; }
  const TemporaryBuffers& temporaryBuffers() const { return temporaryBuffers_; }
  // Judges the headers that follow by a new limit.
  void setMaxMessageLength(std::uint32_t length) { maxMessageLength_ = length; }
  // Replies whose (non-zero) reference the judge calls stray are skipped as
  // they arrive: never stored, only counted.
  void dropRepliesWhere(std::function<bool(std::uint16_t)> isStray) { isStray_ = std::move(isStray); }
  // The replies dropped since the last call.
  std::uint64_t takeDroppedReplies() { return std::exchange(droppedReplies_, 0); }
  // The payload being assembled from several receives.
  std::size_t accumulatedBytes() const { return payloadAccumulator_.capacity(); }
  // The unfilled part of the payload whose header has been read (empty
  // while none is due): the bytes that come next in the stream belong there.
  ReceiveTarget payloadRest();
  // Takes the count of bytes received into payloadRest(), ahead of the
  // next receive's own bytes.
  void payloadReceived(std::size_t count, SequenceQueue& queue);
  // When allowed, a payload that began in the buffer and fits into its room
  // is left unread there, to be completed by receives into that room
  // instead of being copied out; waitsInBuffer() then tells the caller to
  // stop. Not allowed, such a payload is assembled as any other.
  void allowWaitingInBuffer(bool allowed) { waitingAllowed_ = allowed; }
  bool waitsInBuffer() const { return waitsInBuffer_; }

 private:
  struct Header {
    std::uint16_t type = 0;
    std::uint32_t totalLength = 0;
    std::uint16_t reference = 0;
  };

  void expectHeader(ByteSource& buffer, SequenceQueue& queue);
  void headerRest(ByteSource& buffer, SequenceQueue& queue);
  void takeHeader(const std::uint8_t* bytes, SequenceQueue& queue);
  void judgeHeader(SequenceQueue& queue);
  void pathLengthHigh(ByteSource& buffer, SequenceQueue& queue);
  void pathBytes(ByteSource& buffer, SequenceQueue& queue);
  void payload(ByteSource& buffer, SequenceQueue& queue);
  bool dropIfStray();
  void discard(ByteSource& buffer);
  void beginPayload(std::uint32_t length);
  void payloadFilled(std::size_t count, SequenceQueue& queue);
  std::uint32_t payloadLength() const;
  void emit(SequenceQueue& queue, std::uint32_t payloadLength, const std::uint8_t* payload,
            std::uint16_t bufferId);
  void emitWithoutPayload(SequenceQueue& queue);
  [[noreturn]] void framingError(const std::string& text) const;

  std::uint32_t state_ = ExpectHeader;
  std::uint64_t payloadProgress_ = 0;
  PayloadStorage payloadAccumulator_;
  std::vector<std::uint8_t> headerScratch_;
  std::string path_;
  std::uint16_t pathBytesToGo_ = 0;
  TemporaryBuffers temporaryBuffers_;
  std::uint16_t currentBufferId_ = 0;
  std::uint16_t newestBufferId_ = 0xFFFF;
  bool held_ = false;
  bool waitingAllowed_ = false;
  bool waitsInBuffer_ = false;
  std::uint64_t sequenceCounter_ = 0;
  Header header_;
  std::uint32_t maxMessageLength_;
  std::function<bool(std::uint16_t)> isStray_;
  std::uint64_t droppedReplies_ = 0;
  std::uint32_t discardToGo_ = 0;
};

}  // namespace qvn::binmsg::session_protocol
