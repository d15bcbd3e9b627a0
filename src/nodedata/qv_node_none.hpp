#pragma once

#include "nodedata/qv_node.hpp"

namespace qvn {

// The node that holds no data, where a node is expected but nothing exists
// (a poll that received nothing, a clone of no qualifying chunk). It never has
// chunks: readers get zeros and fresh all-zero headers, operations on chunks
// throw "qvNodeNone does not contain data chunks.", growBy throws
// "qvNodeNone cannot grow.". Its timestamped flag is always clear.
class QvNodeNone : public QvNode {
 public:
  QvNodeNone();

  void accept(CoreNodeVisitor& visitor) override;
  std::shared_ptr<QvNode> cloneEmpty() const override;
  std::shared_ptr<QvNode> cloneLastChunk() const override;
  std::shared_ptr<QvNode> cloneChunksSince(std::uint64_t since) const override;
  std::uint64_t chunkCount() const override;
  void growBy(std::uint64_t count) override;
  std::uint64_t lastMinDelta() const override;
  std::shared_ptr<ChunkHeader> chunkHeader(std::uint64_t index) const override;
  std::shared_ptr<ChunkHeader> lastChunkHeader() const override;
  void setLastChunkHeader(const std::shared_ptr<ChunkHeader>& header) override;
  void setLastContinuousTime(const ChunkStatus& status) override;
  void shiftBuffer() override;
  void clearLastBuffer() override;
  void split(std::vector<std::shared_ptr<QvNode>>& out, const std::vector<SplitMarker>& markers,
             const std::string& device) const override;
  void copyTo(std::shared_ptr<QvNode> destination, std::uint64_t count) const override;
  void copySelectedTo(std::shared_ptr<QvNode> destination, std::uint64_t count) const override;
  void transfer(std::shared_ptr<QvNode> destination, std::uint64_t count) override;
  void transferRecycle(std::shared_ptr<QvNode> destination, std::uint64_t count) override;
  void transferAndClear(std::shared_ptr<QvNode> destination, std::uint64_t count) override;
  void moveFirstChunkData(std::shared_ptr<QvNode> destination) override;
  void removeEmptyChunks() override;
  void removeUnfinishedChunks() override;
  bool removeChunk(std::uint64_t createdTimestamp) override;
  bool makeDataChunk(const QvNode* source, std::uint64_t start, std::uint64_t end,
                     std::uint64_t trigger, bool widen) override;
  bool makeDataChunkResampled(const QvNode* source, GridResampleState& gridState,
                              std::uint64_t gridStart, std::uint64_t gridStep,
                              std::uint64_t trigger, std::uint64_t columns, std::int32_t gridMode,
                              std::int32_t gridOperation, bool forceNewChunk,
                              std::uint64_t rowIndex, std::uint64_t rows,
                              std::int32_t gridDirection) override;
  bool appendToDataChunk(const QvNode& source, std::uint64_t start, std::uint64_t end,
                         std::uint64_t trigger, bool widen) override;
  void setLastTimestamp(std::uint64_t timestamp) override;
  void setContinuousTime(std::uint64_t time) override;
  std::uint64_t continuousTime() const override;
};

}  // namespace qvn
