/*
 * Cuts a received byte stream into messages and appends them to the queue. Each call of process
 * performs one step of the current state, from header through optional path to payload, and keeps
 * its progress in members so that a message may be split across receives at any byte. A payload
 * that lies whole in the receive buffer is queued by pointer; otherwise it is assembled in an
 * accumulator and moved into a temporary slot with its own buffer id. Replies judged stray are
 * skipped by length without being queued.
 */
#include "binmsg/state_engine.hpp"

#include <algorithm>
#include <cstring>

#include "binmsg/message_format.hpp"
#include "foundation/exception.hpp"
#include "foundation/logging/log_record.hpp"

namespace qvn::binmsg::session_protocol {
namespace {

constexpr std::uint32_t kMaxTemporaryId = 0xFFFF;
constexpr std::size_t kKeptTemporarySlots = 4;
// A freed slot keeps its storage for the next large message only up to this
// size, so that one huge reply does not stay allocated for good.
constexpr std::size_t kKeptSlotCapacity = 4u << 20;
// Header plus the uint16 path length.
constexpr std::uint32_t kPathHeaderSize = kHeaderSize + 2;

template <class T>
T readLittleEndian(const std::uint8_t* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

}  // namespace

// An empty slot counts as free. Swapping hands over the payload without copying it and leaves the
// caller with the storage the free slot had kept.
std::uint16_t TemporaryBuffers::swapIn(PayloadStorage& bytes) {
  auto free = std::find_if(slots_.begin(), slots_.end(), [](const auto& s) { return s.empty(); });
  if (free != slots_.end()) {
    free->swap(bytes);
    return static_cast<std::uint16_t>(firstId_ + (free - slots_.begin()));
  }
  // The new slot's index is the current size, so this tests the id it would get: with a first id
  // of 65530, five slots still allow 65535, six do not.
  if (firstId_ + slots_.size() > kMaxTemporaryId) {
    BOOST_THROW_EXCEPTION(QVIOInternalException("Temporary buffer id is too large."));
  }
  slots_.emplace_back();
  slots_.back().swap(bytes);
  return static_cast<std::uint16_t>(firstId_ + slots_.size() - 1);
}

void TemporaryBuffers::release(std::uint16_t id) {
  PayloadStorage& slot = slots_.at(id - firstId_);
  slot.clear();
  if (slot.capacity() > kKeptSlotCapacity) {
    PayloadStorage().swap(slot);
  }
  // Only the end may shrink, because an id is the first id plus the slot's position; removing a
  // slot in the middle would change the ids behind it.
  while (slots_.size() > kKeptTemporarySlots && slots_.back().empty()) {
    slots_.pop_back();
  }
}

std::size_t TemporaryBuffers::heldBytes() const {
  std::size_t bytes = 0;
  for (const auto& slot : slots_) {
    // Capacity instead of size, so storage kept in free slots counts too.
    bytes += slot.capacity();
  }
  return bytes;
}

const std::uint8_t* TemporaryBuffers::data(std::uint16_t id) const {
  return slots_.at(id - firstId_).data();
}

StateEngine::StateEngine(std::uint32_t firstTemporaryId, std::uint32_t maxMessageLength)
    : temporaryBuffers_(firstTemporaryId), maxMessageLength_(maxMessageLength) {}

bool StateEngine::hasPath() const {
  return header_.totalLength != kHeaderSize && !isPathlessType(header_.type);
}

// The path length states read a byte without asking for data first, so they count on at least one
// unread byte.
void StateEngine::process(ByteSource& buffer, SequenceQueue& queue) {
  switch (state_) {
    case ExpectHeader:
      return expectHeader(buffer, queue);
    case HeaderRest:
      return headerRest(buffer, queue);
    case PathLengthLow:
      pathBytesToGo_ = buffer.readByte();
      state_ = PathLengthHigh;
      return;
    case PathLengthHigh:
      return pathLengthHigh(buffer, queue);
    case PathBytes:
      return pathBytes(buffer, queue);
    case Payload:
      return payload(buffer, queue);
    case Discard:
      return discard(buffer);
    default:
      BOOST_THROW_EXCEPTION(QVIOInternalException("Illegal state of RD engine."));
  }
}

void StateEngine::expectHeader(ByteSource& buffer, SequenceQueue& queue) {
  // Completing a payload leaves the progress at its full length; without this reset the next
  // payload would look partly taken.
  payloadProgress_ = 0;
  if (buffer.unread() < kHeaderSize) {
    buffer.takeRest(headerScratch_);
    state_ = HeaderRest;
    return;
  }
  const std::uint8_t* bytes = buffer.readPosition();
  buffer.advance(kHeaderSize);
  takeHeader(bytes, queue);
}

void StateEngine::headerRest(ByteSource& buffer, SequenceQueue& queue) {
  while (headerScratch_.size() < kHeaderSize && buffer.hasData()) {
    headerScratch_.push_back(buffer.readByte());
  }
  if (headerScratch_.size() == kHeaderSize) {
    takeHeader(headerScratch_.data(), queue);
  }
}

// Also clears the path, since pathBytes appends to it and payloadLength uses its size.
void StateEngine::takeHeader(const std::uint8_t* bytes, SequenceQueue& queue) {
  header_.type = readLittleEndian<std::uint16_t>(bytes);
  header_.totalLength = readLittleEndian<std::uint32_t>(bytes + 4);
  header_.reference = readLittleEndian<std::uint16_t>(bytes + 8);
  path_.clear();
  judgeHeader(queue);
}

// Chooses the state after the header. The length checks come before the last stray test, so the
// subtraction in dropIfStray cannot wrap, and the cap applies before any payload storage is sized.
// That last test runs after the state is set because a stray reply replaces it with Discard.
void StateEngine::judgeHeader(SequenceQueue& queue) {
  if (header_.totalLength == kHeaderSize) {
    if (!dropIfStray()) {
      emitWithoutPayload(queue);
    }
    return;
  }
  if (header_.totalLength > maxMessageLength_) {
    framingError("Message length exceeds the limit of " + std::to_string(maxMessageLength_) +
                 " bytes.");
  }
  if (!hasPath()) {
    if (header_.totalLength < kHeaderSize) {
      reportCorruptedData();
    }
    state_ = Payload;
  } else if (header_.totalLength < kPathHeaderSize) {
    framingError("Illegal path length detected. Serious protocol error.");
  } else {
    state_ = PathLengthLow;
  }
  dropIfStray();
}

bool StateEngine::dropIfStray() {
  // Reference 0 is never treated as stray, nor is anything while no predicate is set.
  if (header_.reference == 0 || !isStray_ || !isStray_(header_.reference)) {
    return false;
  }
  ++droppedReplies_;
  discardToGo_ = header_.totalLength - kHeaderSize;
  state_ = discardToGo_ > 0 ? Discard : ExpectHeader;
  return true;
}

void StateEngine::discard(ByteSource& buffer) {
  const std::size_t count = std::min<std::size_t>(discardToGo_, buffer.unread());
  buffer.advance(count);
  discardToGo_ -= static_cast<std::uint32_t>(count);
  if (discardToGo_ == 0) {
    state_ = ExpectHeader;
  }
}

void StateEngine::pathLengthHigh(ByteSource& buffer, SequenceQueue& queue) {
  pathBytesToGo_ |= static_cast<std::uint16_t>(buffer.readByte() << 8);
  // The path must fit into the announced length. With 5 bytes after the path length field, a path
  // length of 7 fails, 5 leaves no payload and 3 leaves a payload of 2 bytes.
  if (header_.totalLength < kPathHeaderSize + pathBytesToGo_) {
    framingError("Block length too short. Serious protocol error.");
  }
  if (pathBytesToGo_ == 0 && header_.totalLength == kPathHeaderSize) {
    emitWithoutPayload(queue);
    return;
  }
  state_ = pathBytesToGo_ > 0 ? PathBytes : Payload;
}

void StateEngine::pathBytes(ByteSource& buffer, SequenceQueue& queue) {
  const std::size_t count = std::min<std::size_t>(pathBytesToGo_, buffer.unread());
  path_.append(reinterpret_cast<const char*>(buffer.readPosition()), count);
  buffer.advance(count);
  pathBytesToGo_ = static_cast<std::uint16_t>(pathBytesToGo_ - count);
  if (pathBytesToGo_ > 0) {
    return;
  }
  // The payload is due at once, also when this receive ends here.
  if (header_.totalLength == kPathHeaderSize + path_.size()) {
    emitWithoutPayload(queue);
  } else {
    state_ = Payload;
  }
}

// Valid only once the path is complete, as it subtracts the bytes collected so far. A total of
// kHeaderSize + 15 with a 5-byte path gives 15 - 2 - 5 = 8.
std::uint32_t StateEngine::payloadLength() const {
  const std::uint32_t pathPart =
      hasPath() ? static_cast<std::uint32_t>(2 + path_.size()) : std::uint32_t{0};
  return header_.totalLength - kHeaderSize - pathPart;
}

void StateEngine::payload(ByteSource& buffer, SequenceQueue& queue) {
  const std::uint32_t length = payloadLength();
  const std::size_t available = buffer.unread();
  // Waiting saves a copy when the missing bytes still fit behind the valid data in this buffer.
  // For a length of 100 with 40 available, 60 free bytes are enough and 59 are not. Nothing is
  // consumed while waiting, so another call makes no progress until more data has been received.
  waitsInBuffer_ = payloadProgress_ == 0 && available < length && waitingAllowed_ &&
                   length - available <= buffer.capacity() - buffer.validSize();
  if (waitsInBuffer_) {
    return;
  }
  if (payloadProgress_ == 0 && available >= length) {
    emit(queue, length, buffer.readPosition(), currentBufferId_);
    // The queued message now points into the current receive buffer.
    held_ = true;
    buffer.advance(length);
    state_ = ExpectHeader;
    return;
  }
  if (payloadProgress_ == 0) {
    beginPayload(length);
  }
  const std::size_t taken = std::min<std::size_t>(length - payloadProgress_, available);
  std::memcpy(payloadAccumulator_.data() + payloadProgress_, buffer.readPosition(), taken);
  buffer.advance(taken);
  payloadFilled(taken, queue);
}

// One allocation of the exact size: a large payload is held once.
void StateEngine::beginPayload(std::uint32_t length) {
  // Oversized storage left from an earlier message is dropped: a capacity of 20 MiB goes for a 1
  // MiB payload, but stays for one of 20 MiB.
  if (payloadAccumulator_.capacity() > std::max<std::size_t>(length, kKeptSlotCapacity)) {
    PayloadStorage().swap(payloadAccumulator_);
  }
  payloadAccumulator_.clear();
  payloadAccumulator_.resize(length);
}

// Offers the unfilled part of the accumulator so that the caller can receive straight into it. The
// result is empty outside a payload and while the payload waits in the receive buffer, where the
// next bytes must then go.
ReceiveTarget StateEngine::payloadRest() {
  if (state_ != Payload || waitsInBuffer_) {
    return {};
  }
  if (payloadProgress_ == 0) {
    beginPayload(payloadLength());
  }
  return {payloadAccumulator_.data() + payloadProgress_,
          payloadAccumulator_.size() - payloadProgress_};
}

void StateEngine::payloadReceived(std::size_t count, SequenceQueue& queue) {
  if (count > payloadRest().size) {
    BOOST_THROW_EXCEPTION(QVIOInternalException(
        "Received " + std::to_string(count) + " bytes past the payload being assembled."));
  }
  if (count > 0) {
    payloadFilled(count, queue);
  }
}

// Shared end of both ways of filling the accumulator. Nothing is queued before the last byte is
// in, and the payload pointer is taken from the slot after the swap.
void StateEngine::payloadFilled(std::size_t count, SequenceQueue& queue) {
  payloadProgress_ += count;
  if (payloadProgress_ == payloadAccumulator_.size()) {
    const std::uint32_t length = static_cast<std::uint32_t>(payloadProgress_);
    const std::uint16_t id = temporaryBuffers_.swapIn(payloadAccumulator_);
    emit(queue, length, temporaryBuffers_.data(id), id);
    state_ = ExpectHeader;
  }
}

// Numbers rise by one per queued message, and discarded replies use none; SequenceCursor::resync
// relies on this to count dropped messages.
void StateEngine::emit(SequenceQueue& queue, std::uint32_t payloadLength,
                       const std::uint8_t* payload, std::uint16_t bufferId) {
  queue.emplace_back(header_.type, payloadLength, header_.reference, payload, path_,
                     sequenceCounter_++, bufferId);
  newestBufferId_ = bufferId;
}

void StateEngine::emitWithoutPayload(SequenceQueue& queue) {
  // Even without payload the message carries the current buffer's id, so releaseBuffers counts it
  // in that buffer's run.
  emit(queue, 0, nullptr, currentBufferId_);
  held_ = true;
  state_ = ExpectHeader;
}

void StateEngine::framingError(const std::string& text) const {
  logging::LogRecord(logging::error) << text;
  BOOST_THROW_EXCEPTION(QVIOException(text + " Message type '" + std::to_string(header_.type) +
                                      "', total length '" + std::to_string(header_.totalLength) +
                                      "'."));
}

}  // namespace qvn::binmsg::session_protocol
