/*
 * Tracks received messages from their arrival in the queue until their buffers can be reused.
 * Consumers walk the queue with a cursor and take a message through a handle, whose end marks the
 * message processed. The release pass then gives back buffers by looking at these flags, and pops
 * messages only from the front, so a cursor must be resynced afterwards to allow for the shift.
 */
#include "binmsg/session_raw_sequence.hpp"

#include <utility>

#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::binmsg {

SessionRawSequence::SessionRawSequence(std::uint16_t type, std::uint32_t payloadLength,
                                       std::uint16_t reference, const std::uint8_t* payload,
                                       std::string path, std::uint64_t sequenceNumber,
                                       std::uint16_t bufferId)
    : type_(type),
      payloadLength_(payloadLength),
      reference_(reference),
      payload_(payload),
      path_(std::move(path)),
      sequenceNumber_(sequenceNumber),
      bufferId_(bufferId) {}

// Sequence numbers show how many messages left the front. With a remembered front of 10 and index
// 3, a new front of 12 gives index 1; a front of 15 has passed the cursor, which then starts at 0.
void SequenceCursor::resync(const SequenceQueue& queue) {
  if (queue.empty()) {
    index_ = 0;
    return;
  }
  const std::uint64_t front = queue.front().sequenceNumber();
  if (valid_) {
    const std::uint64_t dropped = front - frontNumber_;
    index_ = dropped < index_ ? index_ - dropped : 0;
  } else {
    valid_ = true;
  }
  frontNumber_ = front;
}

SequenceHandle::SequenceHandle(SessionRawSequence& sequence) : sequence_(&sequence) {
  sequence_->markHeld();
}

SequenceHandle::SequenceHandle(SequenceHandle&& other) noexcept
    : sequence_(std::exchange(other.sequence_, nullptr)) {}

SequenceHandle& SequenceHandle::operator=(SequenceHandle&& other) noexcept {
  // Without this test, assigning a handle to itself would finish the sequence it still uses.
  if (this != &other) {
    finish();
    sequence_ = std::exchange(other.sequence_, nullptr);
  }
  return *this;
}

SequenceHandle::~SequenceHandle() { finish(); }

void SequenceHandle::finish() {
  if (sequence_ != nullptr) {
    // Processed is set before held is cleared, so isAvailable() stays false throughout.
    sequence_->markProcessed();
    sequence_->clearHeld();
    sequence_ = nullptr;
  }
}

void releaseBuffers(SequenceQueue& queue, const std::function<void(std::uint16_t)>& release) {
  auto run = queue.begin();
  while (run != queue.end()) {
    auto end = run;
    bool qualifies = true;
    for (; end != queue.end() && end->bufferId() == run->bufferId(); ++end) {
      // One unprocessed message keeps the whole run, and an already released one keeps the buffer
      // from being given back twice.
      qualifies = qualifies && end->isProcessed() && !end->isReleased();
    }
    if (qualifies) {
      release(run->bufferId());
      for (auto it = run; it != end; ++it) {
        it->markReleased();
      }
    }
    run = end;
  }
  // A released run behind an unreleased message stays queued until everything before it has gone.
  while (!queue.empty() && queue.front().isReleased()) {
    queue.pop_front();
  }
}

void reportCorruptedData() {
  static const std::string kMessage =
      "Corrupted data detected in the communication between an API session and the data "
      "server.";
  logging::LogRecord(logging::error) << kMessage;
  BOOST_THROW_EXCEPTION(Exception(kMessage));
}

}  // namespace qvn::binmsg
