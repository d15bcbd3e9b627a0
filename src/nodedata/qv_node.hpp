#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nodedata/chunk_header.hpp"
#include "nodedata/chunk_status.hpp"
#include "qvn/qv_types.h"

namespace qvn {

class CoreNodeVisitor;
struct GridResampleState;
struct SplitMarker;

// The data of one node path: its settings (time base, lower-case path and
// three flags) and, in qvData<T>, its samples in a list of chunks, oldest
// first; "the last chunk" is the newest, where appends go. Every client
// component works on nodes through this interface or a CoreNodeVisitor.
//
// Not thread-safe and takes no lock: a node, its chunks and headers are used
// by one thread at a time under their owner's control (a session's poll
// loop, a module thread, a saver on clones). Operations that need the last
// chunk throw "Accessing last data chunk on empty data." on a node without
// chunks. The virtual operations keep their fixed slot order.
class QvNode {
 public:
  static constexpr double kDefaultTimeBase = 1.0 / 210e6;

  explicit QvNode(bool timestamped);
  virtual ~QvNode();

  virtual void accept(CoreNodeVisitor& visitor) = 0;
  // A node of the same type without chunks, with this node's flags and time
  // base and an empty path.
  virtual std::shared_ptr<QvNode> cloneEmpty() const = 0;
  virtual std::shared_ptr<QvNode> cloneLastChunk() const = 0;
  virtual std::shared_ptr<QvNode> cloneChunksSince(std::uint64_t since) const = 0;
  // True when the node holds no chunk.
  virtual bool empty() const;
  // True when no chunk holds a sample (also without chunks).
  virtual bool allChunksEmpty() const;
  // Typed appends that no node supports: each throws "Illegal mixing of types.".
  virtual void push_back(double value);
  virtual void push_back(std::int64_t value);
  virtual void push_back(const std::complex<double>& value);
  virtual void push_back(const std::string& value);
  // Appends the values of an event from this node's path to the last chunk.
  virtual void appendData(const QVEvent& event);
  // The newest value of a scalar node as a double; NaN for other nodes.
  virtual double lastValueAsDouble() const;
  virtual std::uint64_t chunkCount() const = 0;
  // Appends empty chunks or drops the oldest until `count` chunks remain.
  virtual void ensureChunkCount(std::uint64_t count);
  // Appends `count` empty chunks that inherit the last chunk's settings.
  virtual void growBy(std::uint64_t count) = 0;
  // Demodulator nodes only: aligns the last chunk's start with `timestamp`.
  virtual bool dropSamplesBefore(std::uint64_t& timestamp);
  // The three sample-loss settings, stored in every chunk held now.
  virtual void setThrowOnSampleLoss(bool value);
  virtual void setDetectSampleLoss(bool value);
  virtual void setFillMissingSamples(bool value);
  virtual std::uint64_t lastMinDelta() const = 0;
  // The header of the chunk at `index` from the front (shared, not copied).
  virtual std::shared_ptr<ChunkHeader> chunkHeader(std::uint64_t index) const = 0;
  virtual std::shared_ptr<ChunkHeader> lastChunkHeader() const = 0;
  virtual void setLastChunkHeader(const std::shared_ptr<ChunkHeader>& header) = 0;
  virtual void setLastContinuousTime(const ChunkStatus& status) = 0;
  virtual void shiftBuffer() = 0;
  virtual void clearLastBuffer() = 0;
  // Cuts the first chunk at the markers' times for `device` into one-chunk
  // nodes appended to `out`; the node itself is not changed.
  virtual void split(std::vector<std::shared_ptr<QvNode>>& out,
                     const std::vector<SplitMarker>& markers, const std::string& device) const = 0;
  virtual void copyTo(std::shared_ptr<QvNode> destination, std::uint64_t count) const = 0;
  virtual void copySelectedTo(std::shared_ptr<QvNode> destination, std::uint64_t count) const = 0;
  virtual void transfer(std::shared_ptr<QvNode> destination, std::uint64_t count) = 0;
  virtual void transferRecycle(std::shared_ptr<QvNode> destination, std::uint64_t count) = 0;
  virtual void transferAndClear(std::shared_ptr<QvNode> destination, std::uint64_t count) = 0;
  virtual void moveFirstChunkData(std::shared_ptr<QvNode> destination) = 0;
  virtual void removeEmptyChunks() = 0;
  // Drops the last chunk once when its header is not marked finished.
  virtual void removeUnfinishedChunks() = 0;
  // Drops the first chunk whose header has this createdtimestamp; true when
  // it was the last chunk.
  virtual bool removeChunk(std::uint64_t createdTimestamp) = 0;
  virtual bool makeDataChunk(const QvNode* source, std::uint64_t start, std::uint64_t end,
                             std::uint64_t trigger, bool widen) = 0;
  virtual bool makeDataChunkResampled(const QvNode* source, GridResampleState& gridState,
                                      std::uint64_t gridStart, std::uint64_t gridStep,
                                      std::uint64_t trigger, std::uint64_t columns,
                                      std::int32_t gridMode, std::int32_t gridOperation,
                                      bool forceNewChunk, std::uint64_t rowIndex,
                                      std::uint64_t rows, std::int32_t gridDirection) = 0;
  virtual bool appendToDataChunk(const QvNode& source, std::uint64_t start, std::uint64_t end,
                                 std::uint64_t trigger, bool widen) = 0;
  // Stamps the newest sample, the header and the continuous time of the last chunk.
  virtual void setLastTimestamp(std::uint64_t timestamp) = 0;
  virtual void setContinuousTime(std::uint64_t time) = 0;
  virtual std::uint64_t continuousTime() const = 0;
  // The sample count of the last chunk (0 without chunks), and room there for
  // `count` samples in all: a poll that knows what a stream brought last time
  // fills its node without moving the samples again and again.
  virtual std::uint64_t lastChunkSize() const;
  virtual void reserveLastChunk(std::uint64_t count);
  // Bytes of last-chunk storage that reuseStorage could take from this node:
  // 0 for samples that own memory of their own or without chunks.
  virtual std::uint64_t reusableBytes() const;
  // Moves the last chunk's samples into the larger storage of `donor`'s last
  // chunk, a node of the same value type that no one else holds, and drops
  // the donor's samples: a poll that makes a stream's node again reuses the
  // pages of the last one instead of faulting fresh ones in. False, nothing
  // changed, where it cannot.
  virtual bool reuseStorage(QvNode& donor);

  void setTimeBase(double timeBase) { timeBase_ = timeBase; }
  // Stores a lower-case copy (global locale); a null pointer stores "".
  void setPath(const std::string& path);
  void setPath(const char* path);
  void setMultiChunk(bool multiChunk) { multiChunk_ = multiChunk; }
  void setEquisampled(bool equisampled) { equisampled_ = equisampled; }
  // Throws unless the path is empty or equals `origin` ignoring case.
  void checkAppendOrigin(const std::string& origin) const;
  void checkAppendOrigin(const char* origin) const;

  double timeBase() const { return timeBase_; }
  const std::string& path() const { return path_; }
  bool isMultiChunk() const { return multiChunk_; }
  bool isEquisampled() const { return equisampled_; }
  bool isTimestamped() const { return timestamped_; }

 protected:
  QvNode(const QvNode&) = default;
  QvNode& operator=(const QvNode&) = default;

 private:
  double timeBase_ = kDefaultTimeBase;
  std::string path_;
  bool multiChunk_ = false;
  bool equisampled_ = false;
  bool timestamped_;
};

}  // namespace qvn
