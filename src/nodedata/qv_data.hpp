#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "nodedata/core_pwa_wave.hpp"
#include "nodedata/core_scope_wave.hpp"
#include "nodedata/core_vector_data.hpp"
#include "nodedata/event_records.hpp"
#include "nodedata/qv_data_chunk.hpp"
#include "nodedata/qv_node.hpp"
#include "nodedata/result_waves.hpp"
#include "nodedata/sample_loss_detector.hpp"
#include "nodedata/sample_records.hpp"
#include "nodedata/scalar_records.hpp"
#include "nodedata/value_types.hpp"
#include "nodedata/wmb_vector_data.hpp"

namespace qvn {
namespace detail {

// How far the time stamps of a node's last chunk are known not to descend,
// so that aligning a growing chunk again and again need not rescan it. Only
// trusted while the chunk's storage and its first and last checked stamps
// are unchanged.
struct AscendingRun {
  const void* storage = nullptr;
  std::size_t count = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

}  // namespace detail

// The node that holds data of one of the 23 value types (value_types.hpp):
// its newest sample, its chunk list (oldest first, never holding an empty
// pointer) and the state of sample-loss detection. The template is
// instantiated once per value type in the library; includers only see the
// declarations. Thread rules as for QvNode.
template <class T>
class qvData : public QvNode {
 public:
  using Chunk = qvDataChunk<T>;
  using ChunkList = std::list<std::shared_ptr<Chunk>>;

  // Empty node: no chunk.
  explicit qvData(bool timestamped);
  // One chunk, a copy of `chunk` with a header of its own.
  qvData(bool timestamped, const Chunk& chunk);
  // One new chunk holding `value`; lastSample stays the default.
  qvData(bool timestamped, const T& value);
  ~qvData() override;
  qvData(const qvData&) = delete;
  qvData& operator=(const qvData&) = delete;

  void accept(CoreNodeVisitor& visitor) override;
  std::shared_ptr<QvNode> cloneEmpty() const override;
  std::shared_ptr<QvNode> cloneLastChunk() const override;
  std::shared_ptr<QvNode> cloneChunksSince(std::uint64_t since) const override;
  bool empty() const override;
  bool allChunksEmpty() const override;
  void appendData(const QVEvent& event) override;
  double lastValueAsDouble() const override;
  std::uint64_t chunkCount() const override;
  void ensureChunkCount(std::uint64_t count) override;
  void growBy(std::uint64_t count) override;
  bool dropSamplesBefore(std::uint64_t& timestamp) override;
  void setThrowOnSampleLoss(bool value) override;
  void setDetectSampleLoss(bool value) override;
  void setFillMissingSamples(bool value) override;
  std::uint64_t lastMinDelta() const override;
  // Throws QVAPIException when `index` is not below chunkCount().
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
  // A chunk without a header counts as unfinished.
  void removeUnfinishedChunks() override;
  // Chunks without a header never match.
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
  std::uint64_t lastChunkSize() const override;
  void reserveLastChunk(std::uint64_t count) override;
  std::uint64_t reusableBytes() const override;
  bool reuseStorage(QvNode& donor) override;

  // Streamed samples into the last chunk, through sample-loss detection and
  // filling as its settings ask (the eight streamed sample types).
  void appendDataEquisampled(const QVEvent& event);
  // Timestamped records into the last chunk as they stand.
  void appendSamples(const QVEvent& event);
  // Vector blocks into the transfer reassembled in lastSample; each finished
  // vector is appended to the last chunk, made when there is none.
  void appendVectorData(const QVEvent& event);

  // The last chunk, to work on in place; throws on a node without chunks.
  Chunk& lastChunk();
  const Chunk& lastChunk() const;
  ChunkList& chunks() { return chunks_; }
  const ChunkList& chunks() const { return chunks_; }
  // The newest sample appended; kept when chunk buffers are emptied.
  T& lastSample() { return lastSample_; }
  const T& lastSample() const { return lastSample_; }
  SampleLossDetector& lossDetector() { return lossDetector_; }

  // The pieces of split: a new node (this node's timestamped flag, time base
  // and last sample) holding one chunk with the status of `sourceChunk`, a
  // new all-zero header and no samples, or copies of [first, last). The node
  // is appended to `nodes`.
  std::shared_ptr<Chunk> makeSplitNode(const Chunk& sourceChunk,
                                       std::vector<std::shared_ptr<QvNode>>& nodes) const;
  void makeSplitNodeFromRange(typename std::vector<T>::const_iterator first,
                              typename std::vector<T>::const_iterator last,
                              const Chunk& sourceChunk,
                              std::vector<std::shared_ptr<QvNode>>& nodes) const;

 private:
  T lastSample_{};
  ChunkList chunks_;
  SampleLossDetector lossDetector_;
  detail::AscendingRun ascending_;
};

// Per-type bodies, defined with the instantiations.
template <>
bool qvData<CoreDemodSample>::dropSamplesBefore(std::uint64_t& timestamp);
template <>
void qvData<std::string>::split(std::vector<std::shared_ptr<QvNode>>& out,
                                const std::vector<SplitMarker>& markers,
                                const std::string& device) const;
template <>
bool qvData<std::string>::makeDataChunk(const QvNode* source, std::uint64_t start,
                                        std::uint64_t end, std::uint64_t trigger, bool widen);
template <>
bool qvData<std::string>::makeDataChunkResampled(
    const QvNode* source, GridResampleState& gridState, std::uint64_t gridStart,
    std::uint64_t gridStep, std::uint64_t trigger, std::uint64_t columns, std::int32_t gridMode,
    std::int32_t gridOperation, bool forceNewChunk, std::uint64_t rowIndex, std::uint64_t rows,
    std::int32_t gridDirection);
template <>
bool qvData<std::string>::appendToDataChunk(const QvNode& source, std::uint64_t start,
                                            std::uint64_t end, std::uint64_t trigger, bool widen);

#define QVN_DECLARE_NODE_INSTANCE(T) \
  extern template class qvDataChunk<T>; \
  extern template class qvData<T>;
QVN_NODE_VALUE_TYPES(QVN_DECLARE_NODE_INSTANCE)
#undef QVN_DECLARE_NODE_INSTANCE

}  // namespace qvn
