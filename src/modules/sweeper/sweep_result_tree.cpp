/*
 * Gathers sweep results as one node per path, each with a history of chunks of which the last
 * takes the current sweep. startRun makes sure that there is a chunk to fill, addPoint creates
 * nodes on demand and writes one grid row at a time, and finishChunks flags the result. transferTo
 * hands the nodes to the caller and can keep a copy of the last chunks so that the sweep goes on.
 */
#include "modules/sweeper/sweep_result_tree.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "foundation/time/chunk_name_generator.hpp"
#include "modules/sweeper/event_statistics.hpp"
#include "nodedata/node_errors.hpp"
#include "modules/save/module_save.hpp"

namespace qvn {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kUncontrolledBandwidth = 2;
constexpr int kImpedanceWave = 2;

SweepPointSettling settlingOf(const SweepPointRecord& record) {
  SweepPointSettling settling;
  settling.bandwidth = record.bandwidth;
  settling.tc = record.timeConstant.value_or(kNaN);
  settling.tcmeas = record.measuredTimeConstant.value_or(kNaN);
  settling.settling = record.settlingTime.value_or(kNaN);
  // An integer time stamp has no NaN, so 0 stands for an absent one.
  settling.settimestamp = record.setTimestamp.value_or(0);
  settling.nexttimestamp = record.settledTimestamp;
  settling.centerfrequency = record.centerFrequency.value_or(kNaN);
  return settling;
}

int waveFlags(const SweepPointRecord& record) {
  return (record.sinc ? 2 : 0) + (record.unwrap ? 1 : 0);
}

}  // namespace

SweepResultTree::SweepResultTree(ChunkNameGenerator& names) : names_(names) {}

std::shared_ptr<SweepResultTree::Node> SweepResultTree::nodeFor(const std::string& path,
                                                               double timeBase) {
  const auto found = nodes_.find(path);
  if (found != nodes_.end()) {
    // The cast is not checked at run time, so whatever goes into nodes_ must really be a Node.
    auto node = std::static_pointer_cast<Node>(found->second);
    if (node->empty()) {
      node->growBy(1);
    }
    return node;
  }
  auto node = std::make_shared<Node>(true);
  // A path that first appears late gets as many chunks as the first node, and at least one, so
  // that the histories line up.
  node->ensureChunkCount(std::max<std::uint64_t>(firstNodeChunkCount(nodes_), 1));
  node->setMultiChunk(true);
  node->setTimeBase(timeBase);
  nodes_.emplace(path, node);
  return node;
}

void SweepResultTree::addPoint(const std::string& path, const EventStatistics& entry,
                               const SweepPointRecord& record) {
  addPoint(path, entry.statistics(), record);
}

void SweepResultTree::addPoint(const std::string& path, const NodeStatistics& statistics,
                               const SweepPointRecord& record) {
  const auto node = nodeFor(path, record.timeBase);
  if (node->empty()) {
    throwLastDataChunkNotFound();
  }
  auto& chunk = node->lastChunk();
  // The first point of a chunk names it and fixes its creation time; later points only move
  // changedtimestamp.
  if (!chunk.header->hasHeaderInfo()) {
    chunk.header = std::make_shared<ChunkHeader>(
        record.settledTimestamp, names_.makeHistoryEntryName(record.settledTimestamp));
    chunk.header->bandwidth = kNaN;
  }
  chunk.header->changedtimestamp = record.settledTimestamp;
  chunk.continuousTime = record.settledTimestamp;
  // The wave takes its size and flags from the first point; later records just fill rows.
  if (chunk.samples.empty()) {
    chunk.samples.push_back(makeSweeperWave(statistics, record.gridSize,
                                            waveFlags(record), record.scanMode,
                                            record.bandwidthMode,
                                            record.centerFrequency.has_value()));
  }
  // In mode 2 the header states no common bandwidth; the row still gets the point's own through
  // settlingOf.
  chunk.header->bandwidth =
      record.bandwidthMode == kUncontrolledBandwidth ? kNaN : record.bandwidth;
  CoreSweeperWave& wave = chunk.samples.back();
  wave.setRow(record.lastSampleTimestamp, record.gridValue, statistics,
              settlingOf(record), record.gridIndex);
  // Runs after setRow so that the new row takes part in the unwrapping.
  if (record.demodulatorKind && record.unwrap) {
    wave.unwrapPhase(wave.sampleformat == kImpedanceWave ? "phasez" : "phase");
  }
}

void SweepResultTree::resizeHistory(std::uint64_t count) {
  // The first node speaks for all. A history shorter than count is left alone: 2 chunks with count
  // 5 return here.
  if (firstNodeChunkCount(nodes_) < count) {
    return;
  }
  for (auto& entry : nodes_) {
    entry.second->ensureChunkCount(count);
  }
}

void SweepResultTree::finishChunks() {
  for (auto& entry : nodes_) {
    if (!entry.second->empty()) {
      entry.second->lastChunkHeader()->setFlag(ChunkHeader::kFinished, true);
    }
  }
}

void SweepResultTree::newChunks() {
  for (auto& entry : nodes_) {
    entry.second->growBy(1);
  }
}

void SweepResultTree::startRun(std::uint64_t historyLength) {
  // A chunk that has not been started is reused instead of leaving an empty one in the history.
  // The resize follows so that a new chunk counts towards the length.
  if (anyNodeEmpty() || allChunksStarted()) {
    newChunks();
  }
  resizeHistory(historyLength);
}

void SweepResultTree::setLastTimestamp(const std::string& path, std::uint64_t timestamp) {
  const auto found = nodes_.find(path);
  if (found != nodes_.end()) {
    found->second->setLastTimestamp(timestamp);
  }
}

void SweepResultTree::transferTo(PathNodeMap& tree, bool keep) {
  tree = std::move(nodes_);
  // A moved-from map has unspecified content, and leftovers would make emplace skip the clones.
  nodes_.clear();
  if (keep) {
    for (const auto& entry : tree) {
      nodes_.emplace(entry.first, entry.second->cloneLastChunk());
    }
  }
}

void SweepResultTree::clearUnheadedChunks() {
  for (auto& entry : nodes_) {
    // addPoint sets the header info before it adds a row, so a chunk without it has received no
    // point.
    if (!entry.second->empty() && !entry.second->lastChunkHeader()->hasHeaderInfo()) {
      entry.second->clearLastBuffer();
    }
  }
}

void SweepResultTree::saveIfRequested(ModuleSave& save, LazyDeviceType& deviceType) {
  save.saveIfRequested(nodes_, deviceType);
}

void SweepResultTree::saveOnRead(ModuleSave& save, LazyDeviceType& deviceType) {
  save.saveOnRead(nodes_, deviceType);
}

bool SweepResultTree::anyNodeEmpty() const {
  return std::any_of(nodes_.begin(), nodes_.end(),
                     [](const auto& entry) { return entry.second->empty(); });
}

bool SweepResultTree::allChunksStarted() const {
  // all_of is true for an empty map, so without this test a tree with no nodes would count as
  // started.
  return !nodes_.empty() &&
         std::all_of(nodes_.begin(), nodes_.end(), [](const auto& entry) {
           return !entry.second->empty() && entry.second->lastChunkHeader()->hasHeaderInfo();
         });
}

}  // namespace qvn
