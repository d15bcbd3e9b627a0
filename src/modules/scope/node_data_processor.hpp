#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "modules/scope/scope_block_assembler.hpp"
#include "modules/scope/scope_data_processors.hpp"
#include "nodedata/node_data.hpp"
#include "qvn/qv_types.h"

namespace qvn::detail {

// Device name (as extractDeviceFromPath gives it) to its latest time stamp,
// for the approximate stamps of the oldest scope waves.
using DeviceTimes = std::unordered_map<std::string, std::uint64_t>;

// What one scope path's processing shares with the module: its result
// node, the settings, the clock, the record namer and the device times.
struct ScopePathContext {
  std::string path;
  std::shared_ptr<ScopeNode> node;
  ScopeSettings* settings = nullptr;
  DeviceTimes* deviceTimes = nullptr;
  std::int32_t apiLevel = 6;
  std::shared_ptr<TimeTracker> tracker;
  std::shared_ptr<ChunkNameGenerator> namer;
  // Seconds per device clock tick of the path.
  double timeBase = 0.0;
};

// Scope events of one path: each event's first wave is a block for the
// assembler, made with the processor of the mode at the first block.
class GeneralEventProcessor {
 public:
  explicit GeneralEventProcessor(const ScopePathContext& context) : context_(context) {}

  // True when the block ended a segment. Throws Exception "Unexpected event
  // type." for an event that holds no scope wave.
  bool getScopeBlock(const QVEvent& event, double timeBase);

  double progress() const { return assembler_ ? assembler_->processor().progress() : 0.0; }
  std::int64_t records() const { return assembler_ ? assembler_->processor().recordCount() : 0; }

 private:
  void approximateTimestamps(const QVEvent& event, CoreScopeWave& block);

  const ScopePathContext& context_;
  std::optional<ScopeBlockAssembler> assembler_;
};

// WMB scope vectors of one path: every vector becomes one finished record.
class WmbDataProcessor {
 public:
  explicit WmbDataProcessor(const ScopePathContext& context) : context_(context) {}

  // True when a record was written; a vector of an element type other than
  // double or complex double is logged with its path and dropped.
  bool processData(const WmbScopeVectorData& vector, double timeBase);

  double progress() const { return progress_; }
  std::int64_t records() const { return static_cast<std::int64_t>(recordCount_); }

 private:
  void appendRecord(CoreScopeWave wave);

  const ScopePathContext& context_;
  std::unique_ptr<ComplexScopeDataProcessor> complexProcessor_;
  std::unique_ptr<WmbRealScopeDataProcessor> realProcessor_;
  double progress_ = 0.0;
  std::uint64_t recordCount_ = 0;
};

// All node data the module receives for one scope path. The first data
// that needs a handler fixes its kind; data of the other kind is logged with
// the path and dropped. Integer events keep the device times current.
class NodeDataProcessor final : public NodeDataVisitor {
 public:
  explicit NodeDataProcessor(ScopePathContext context) : context_(std::move(context)) {}
  // The handlers refer to the context.
  NodeDataProcessor(const NodeDataProcessor&) = delete;
  NodeDataProcessor& operator=(const NodeDataProcessor&) = delete;

  // True when a record was completed.
  bool process(NodeData& data);
  double progress() const;
  std::int64_t records() const;

  void visit(std::vector<WmbScopeVectorData>& vectors) override;
  void visit(const QVEvent& event) override;

 private:
  ScopePathContext context_;
  std::unique_ptr<GeneralEventProcessor> events_;
  std::unique_ptr<WmbDataProcessor> vectors_;
  bool lastResult_ = false;
};

}  // namespace qvn::detail
