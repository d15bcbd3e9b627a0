/*
 * Implements a node that never holds a chunk. Reads answer with zero or a newly made header, while
 * operations that work on chunks end in refuseChunks whatever their arguments are. Setting a
 * timestamp or continuous time is silently ignored, and the inherited empty and allChunksEmpty
 * stay true. Clones are again nodes of this type.
 */
#include "nodedata/qv_node_none.hpp"

#include "foundation/exception.hpp"
#include "nodedata/core_node_visitor.hpp"

namespace qvn {
namespace {

// Thrown as from `where`, the operation the caller called.
[[noreturn]] void refuseChunks(const boost::source_location& where) {
  boost::throw_exception(Exception("qvNodeNone does not contain data chunks."), where);
}

}  // namespace

QvNodeNone::QvNodeNone() : QvNode(false) {}

// The static type of *this selects the visitor's overload for this class.
void QvNodeNone::accept(CoreNodeVisitor& visitor) { visitor.visit(*this); }

std::shared_ptr<QvNode> QvNodeNone::cloneEmpty() const {
  // The path stays empty, and the timestamped flag needs no copying because the constructor always
  // clears it.
  auto clone = std::make_shared<QvNodeNone>();
  clone->setTimeBase(timeBase());
  clone->setMultiChunk(isMultiChunk());
  clone->setEquisampled(isEquisampled());
  return clone;
}

// There is no chunk to copy, so the settings are all that the clone carries over.
std::shared_ptr<QvNode> QvNodeNone::cloneLastChunk() const { return cloneEmpty(); }

// Unlike the other clones, this one drops the settings too: it has the default time base and clear
// flags.
std::shared_ptr<QvNode> QvNodeNone::cloneChunksSince(std::uint64_t) const {
  return std::make_shared<QvNodeNone>();
}

std::uint64_t QvNodeNone::chunkCount() const { return 0; }

// Throws even for a count of 0.
void QvNodeNone::growBy(std::uint64_t) {
  BOOST_THROW_EXCEPTION(Exception("qvNodeNone cannot grow."));
}

std::uint64_t QvNodeNone::lastMinDelta() const { return 0; }

// The index is ignored, so no index is out of range. Each call makes a new header, and changes to
// it never reach the node.
std::shared_ptr<ChunkHeader> QvNodeNone::chunkHeader(std::uint64_t) const {
  return std::make_shared<ChunkHeader>();
}

// Never null, so callers may dereference it, but two calls give two different objects.
std::shared_ptr<ChunkHeader> QvNodeNone::lastChunkHeader() const {
  return std::make_shared<ChunkHeader>();
}

void QvNodeNone::setLastChunkHeader(const std::shared_ptr<ChunkHeader>&) {
  refuseChunks(BOOST_CURRENT_LOCATION);
}

void QvNodeNone::setLastContinuousTime(const ChunkStatus&) { refuseChunks(BOOST_CURRENT_LOCATION); }

void QvNodeNone::shiftBuffer() { refuseChunks(BOOST_CURRENT_LOCATION); }

void QvNodeNone::clearLastBuffer() { refuseChunks(BOOST_CURRENT_LOCATION); }

// Throws before touching the output list, which keeps what it held.
void QvNodeNone::split(std::vector<std::shared_ptr<QvNode>>&, const std::vector<SplitMarker>&,
                       const std::string&) const {
  refuseChunks(BOOST_CURRENT_LOCATION);
}

void QvNodeNone::copyTo(std::shared_ptr<QvNode>, std::uint64_t) const {
  refuseChunks(BOOST_CURRENT_LOCATION);
}

void QvNodeNone::copySelectedTo(std::shared_ptr<QvNode>, std::uint64_t) const {
  refuseChunks(BOOST_CURRENT_LOCATION);
}

// Throws even for a count of 0, and the destination is left alone.
void QvNodeNone::transfer(std::shared_ptr<QvNode>, std::uint64_t) {
  refuseChunks(BOOST_CURRENT_LOCATION);
}

void QvNodeNone::transferRecycle(std::shared_ptr<QvNode>, std::uint64_t) {
  refuseChunks(BOOST_CURRENT_LOCATION);
}

void QvNodeNone::transferAndClear(std::shared_ptr<QvNode>, std::uint64_t) {
  refuseChunks(BOOST_CURRENT_LOCATION);
}

void QvNodeNone::moveFirstChunkData(std::shared_ptr<QvNode>) {
  refuseChunks(BOOST_CURRENT_LOCATION);
}

// Throws although there is nothing to remove, so code that tidies mixed nodes must be ready for
// it.
void QvNodeNone::removeEmptyChunks() { refuseChunks(BOOST_CURRENT_LOCATION); }

void QvNodeNone::removeUnfinishedChunks() { refuseChunks(BOOST_CURRENT_LOCATION); }

// No return statement is needed here or in the bool operations below, because refuseChunks is
// marked as never returning.
bool QvNodeNone::removeChunk(std::uint64_t) { refuseChunks(BOOST_CURRENT_LOCATION); }

bool QvNodeNone::makeDataChunk(const QvNode*, std::uint64_t, std::uint64_t, std::uint64_t, bool) {
  refuseChunks(BOOST_CURRENT_LOCATION);
}

bool QvNodeNone::makeDataChunkResampled(const QvNode*, GridResampleState&, std::uint64_t,
                                        std::uint64_t, std::uint64_t, std::uint64_t, std::int32_t,
                                        std::int32_t, bool, std::uint64_t, std::uint64_t,
                                        std::int32_t) {
  refuseChunks(BOOST_CURRENT_LOCATION);
}

bool QvNodeNone::appendToDataChunk(const QvNode&, std::uint64_t, std::uint64_t, std::uint64_t,
                                   bool) {
  refuseChunks(BOOST_CURRENT_LOCATION);
}

// Does nothing, whereas setLastContinuousTime throws.
void QvNodeNone::setLastTimestamp(std::uint64_t) {}

void QvNodeNone::setContinuousTime(std::uint64_t) {}

// Stays 0 even after setContinuousTime.
std::uint64_t QvNodeNone::continuousTime() const { return 0; }

}  // namespace qvn
