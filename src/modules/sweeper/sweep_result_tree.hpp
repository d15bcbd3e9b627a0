#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "nodedata/path_node_map.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/sweep_point_statistics.hpp"

// The results of a sweeper: one node of sweeper waves per measured path, one
// chunk per sweep loop (a history entry), and in each chunk one wave whose
// signals hold one entry per grid point.

namespace qvn {

class ChunkNameGenerator;
class EventStatistics;
class LazyDeviceType;
class ModuleSave;
using NodeStatistics = SweepPointStatistics;

// One completed point of one statistics entry.
struct SweepPointRecord {
  // Seconds per tick; given to a new node.
  double timeBase = 0.0;
  double gridValue = 0.0;
  double bandwidth = 0.0;
  std::optional<double> timeConstant;
  std::optional<double> measuredTimeConstant;
  // Seconds.
  std::optional<double> settlingTime;
  std::optional<std::uint64_t> setTimestamp;
  // Only the WMB sweeper records one.
  std::optional<double> centerFrequency;
  // The entry's last timestamp.
  std::uint64_t lastSampleTimestamp = 0;
  std::uint64_t settledTimestamp = 0;
  std::uint64_t gridSize = 0;
  std::uint64_t gridIndex = 0;
  int scanMode = 0;
  // 2: the bandwidth is not controlled, and the history entry shows none.
  int bandwidthMode = 0;
  // Demodulator or impedance statistics.
  bool demodulatorKind = false;
  bool sinc = false;
  bool unwrap = false;
};

// Belongs to the module thread; readers receive its nodes only through
// transferTo. The chunk name generator is the module's and must outlive the
// tree.
class SweepResultTree {
 public:
  using Node = qvData<CoreSweeperWave>;

  explicit SweepResultTree(ChunkNameGenerator& names);

  // Writes the entry's statistics at the record's grid index of the last
  // chunk of the path's node (made when missing), creating the chunk's header
  // and wave at its first point, and unwraps the phase across the grid when
  // the record asks for it ("phasez" for impedance results). A grid index
  // past the grid throws std::out_of_range.
  void addPoint(const std::string& path, const EventStatistics& entry,
                const SweepPointRecord& record);
  void addPoint(const std::string& path, const NodeStatistics& statistics,
                const SweepPointRecord& record);
  // The path's node, made with as many chunks as the first node holds (at
  // least one); an existing node without chunks gets one.
  std::shared_ptr<Node> nodeFor(const std::string& path, double timeBase);

  // When the first node holds at least `count` chunks, every node keeps its
  // newest `count`; otherwise nothing changes.
  void resizeHistory(std::uint64_t count);
  // Marks the last chunk of every node with chunks finished.
  void finishChunks();
  // Opens the next loop's chunk in every node.
  void newChunks();
  // A run's start: opens its chunks unless the last ones wait unwritten,
  // and keeps the newest `historyLength` chunks.
  void startRun(std::uint64_t historyLength);
  void setLastTimestamp(const std::string& path, std::uint64_t timestamp);
  // Replaces the content of `tree` by every node; the store is left empty,
  // or with `keep` holding a copy of each node's last chunk.
  void transferTo(PathNodeMap& tree, bool keep);
  // Empties the last chunk of every node whose header was never written.
  void clearUnheadedChunks();

  // Hand the nodes to the module's saves (ModuleSave::saveIfRequested and
  // ModuleSave::saveOnRead), which copy what they queue.
  void saveIfRequested(ModuleSave& save, LazyDeviceType& deviceType);
  void saveOnRead(ModuleSave& save, LazyDeviceType& deviceType);

  bool anyNodeEmpty() const;
  // Every node's last chunk has a written header; false for no nodes.
  bool allChunksStarted() const;
  bool empty() const { return nodes_.empty(); }
  const PathNodeMap& nodes() const { return nodes_; }

 private:
  PathNodeMap nodes_;
  ChunkNameGenerator& names_;
};

}  // namespace qvn
