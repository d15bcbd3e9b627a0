// The session's polls into node data and its vector sets.

#include <boost/regex.hpp>

#include <chrono>
#include <limits>
#include <utility>

#include "foundation/exception.hpp"
#include "nodedata/event_path.hpp"
#include "nodedata/make_empty_node.hpp"
#include "nodedata/poll_flags.hpp"
#include "nodedata/qv_node_none.hpp"
#include "paths/vector_element_type.hpp"
#include "session/client_session.hpp"
#include "session/read_processing.hpp"

namespace qvn {
namespace {

// Refuses what cannot be a vector before anything reads the caller's buffer.
void checkVectorSize(const NodePath& path, std::uint32_t elementType, std::uint64_t count) {
  // The size lookup comes first because the limit below divides by it.
  const std::size_t size = checkedElementTypeSize(elementType);
  // Dividing the maximum avoids the product count * size, which could wrap around and look small.
  // With elements of 8 bytes, 2^61 - 1 elements pass and 2^61 are refused.
  if (count > std::numeric_limits<std::uint64_t>::max() / size) {
    BOOST_THROW_EXCEPTION(QVAPIException("Vector element count '" + std::to_string(count) +
                                         "' for node '" + path.str() + "' is too large."));
  }
}

// Besides the plain vector type, a closed range of value types counts as vectors, so the order of
// the enum matters: a type inserted between the two bounds is included without a change here.
bool isVectorEvent(const QVEvent& event) {
  return event.valueType == QV_VALUE_TYPE_VECTOR_DATA ||
         (event.valueType >= QV_VALUE_TYPE_WMB_WAVEFORM_VECTOR &&
          event.valueType <= QV_VALUE_TYPE_WMB_DEMODULATOR_VECTOR);
}

// The whole path has to match, in any letter case: /dev12/boxcars/0/sample does, the same path
// with a further level does not. The pattern is static, so it is compiled once, on the first call.
bool isEquisampledPath(const std::string& path) {
  static const boost::regex pattern(
      "/dev[0-9]+/pids/[0-9]+/stream/(error|shift|value)|/dev[0-9]+/boxcars/[0-9]+/sample",
      boost::regex::icase);
  return boost::regex_match(path, pattern);
}

}  // namespace

// The record holds element type and count, not the data. It is made before setVectorImpl checks
// the size, so a refused vector has been recorded too.
void ClientSession::setVector(const NodePath& path, const void* data, std::uint32_t elementType,
                              std::uint64_t count) {
  record(GenericApiCommandInfo<VectorParams>(
      LOG_SET_VECTOR, path.str(), VectorParams{static_cast<std::int32_t>(elementType), count}));
  setVectorImpl(path, data, elementType, count, SetValueMode::synchronous);
}

// Without transaction support this falls back to what setVector does, synchronous mode included,
// unlike the scalar setters, which fall back to the plain mode.
void ClientSession::transactionalSetVector(const NodePath& path, const void* data,
                                           std::uint32_t elementType, std::uint64_t count) {
  const VectorParams params{static_cast<std::int32_t>(elementType), count};
  if (!connection_->hasTransactionSupport()) {
    record(GenericApiCommandInfo<VectorParams>(LOG_SET_VECTOR, path.str(), params));
    setVectorImpl(path, data, elementType, count, SetValueMode::synchronous);
    return;
  }
  record(NodeValListItem<VectorParams>(LOG_TRANSACTION_ITEM, path.str(), params));
  setVectorImpl(path, data, elementType, count, SetValueMode::transactional);
}

// Sends the caller's buffer unchanged unless the node's properties name a preprocessor. The size
// check has to stay first, as the paths below it read the buffer by type and count.
void ClientSession::setVectorImpl(const NodePath& path, const void* data,
                                  std::uint32_t elementType, std::uint64_t count,
                                  SetValueMode mode) {
  checkVectorSize(path, elementType, count);
  if (!nodeProps_->hasPropertyPrefix(path.str(), "preprocessor")) {
    connection_->setVector(path, data, static_cast<QVVectorElementType_enum>(elementType), count,
                           mode);
    return;
  }
  const ValuePreprocessor* preprocessor =
      nodeProps_->getPreprocessor(path.str(), getDeviceFamilyFromPath(*this, path));
  // The result is kept in a local so that its data is still there during the connection call. Type
  // and count must come from it as well, since they describe the processed data and not the
  // caller's.
  const PreprocessedVector processed =
      preprocessor->apply(static_cast<const std::uint8_t*>(data), elementType, count);
  connection_->setVector(path, processed.data(),
                         static_cast<QVVectorElementType_enum>(processed.elementType()),
                         processed.count(), mode);
}

// Collects into a fresh tree and returns only nodes that received something. A recording time of 0
// is allowed; negative ones throw before any polling.
NodeTree ClientSession::poll(double recordingTime, std::uint64_t timeoutMs, std::int32_t flags) {
  if (recordingTime < 0) {
    BOOST_THROW_EXCEPTION(Exception("Recording time must be positive."));
  }
  NodeTree tree;
  pollAndAppend(recordingTime, timeoutMs, tree, flags);
  // erase returns the next entry, so the iterator advances in exactly one of the two branches;
  // advancing an erased one would be undefined.
  for (auto entry = tree.begin(); entry != tree.end();) {
    entry = entry->second->allChunksEmpty() ? tree.erase(entry) : std::next(entry);
  }
  return tree;
}

// Unlike poll, this adds to the caller's tree and leaves entries with empty chunks in place.
void ClientSession::pollAndAppend(double recordingTime, std::uint64_t timeoutMs, NodeTree& tree,
                                  std::int32_t flags) {
  PollAndAppend command(recordingTime, timeoutMs, tree, flags);
  processCommand(command);
}

// A node made for each frame would lose the vector's transfer state: the
// frames before the last go into a held node, and the poll goes on for the
// time left.
std::shared_ptr<QvNode> ClientSession::pollEventNode(std::uint64_t timeoutMs) {
  record(BasicApiCommandInfo(LOG_POLL_EVENT, timeoutMs));
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t left = timeoutMs;
  for (;;) {
    // When time runs out the caller gets a QvNodeNone. Vectors begun but not finished stay in
    // vectorsInTransfer_, so a later call can go on with them.
    if (!pollEvent(*eventBuffer_, left)) {
      return std::make_shared<QvNodeNone>();
    }
    const bool vector = isVectorEvent(*eventBuffer_);
    // The value type is part of the key, so a held node is continued only by frames of the same
    // path and type.
    const auto key = std::make_pair(eventPathLowerCase(*eventBuffer_), eventBuffer_->valueType);
    std::shared_ptr<QvNode> node;
    // The held node is taken out of the map before use. If the vector is still incomplete it is
    // put back below, and emplace then finds the key free.
    if (const auto held = vectorsInTransfer_.find(key); held != vectorsInTransfer_.end()) {
      node = std::move(held->second);
      vectorsInTransfer_.erase(held);
    } else {
      node = eventToNode(*eventBuffer_, 0, 1).second;
    }
    node->appendData(*eventBuffer_);
    // Chunks that are still empty after appendData mean the vector's last frame has not arrived.
    if (vector && node->allChunksEmpty()) {
      vectorsInTransfer_.emplace(key, std::move(node));
      const auto elapsed = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                start)
              .count());
      // The time left is counted from the start of the call, so many frames cannot stretch it:
      // with 500 ms asked and 120 ms gone, 380 remain. Past the limit it is 0 and not a wrapped
      // unsigned number.
      left = timeoutMs > elapsed ? timeoutMs - elapsed : 0;
      continue;
    }
    stampReadNode(key.first, *node, deviceTimestamps_, true);
    applyReadProcessing(*this, *node);
    return node;
  }
}

// Makes an empty node prepared for the event's type and path. The event's data is not added here;
// the caller does that with appendData, as pollEventNode shows.
std::pair<std::string, std::unique_ptr<QvNode>> ClientSession::eventToNode(
    const QVEvent& event, std::int32_t flags, std::uint64_t chunkCount) {
  std::string path = eventPathLowerCase(event);
  std::unique_ptr<QvNode> node = makeEmptyNode(event.valueType, static_cast<int>(apiLevel_));
  if (isEquisampledPath(path)) {
    node->setEquisampled(true);
  }
  node->ensureChunkCount(chunkCount);
  node->setTimeBase(timeBaseOfReceived(*this, path));
  // Each flag bit sets one option of its own, so the 0 passed by pollEventNode turns off filling,
  // loss detection and throwing alike.
  node->setFillMissingSamples((flags & pollflags::FILL) != 0);
  node->setDetectSampleLoss((flags & pollflags::DETECT) != 0);
  node->setThrowOnSampleLoss((flags & pollflags::THROW) != 0);
  return {std::move(path), std::move(node)};
}

}  // namespace qvn
