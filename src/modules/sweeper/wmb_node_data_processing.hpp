#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "modules/sweeper/data_stream.hpp"
#include "modules/sweeper/event_statistics.hpp"
#include "modules/sweeper/wmb_sweeper_parameters.hpp"
#include "paths/node_path.hpp"

// The stages of a WMB lock-in sweep between the poll and the statistics: a
// per-device filter that drops data recorded before the device applied the
// current grid point, one processor per demodulator sample path that
// averages the settled samples of a point, and the stepper that writes the
// next point to the devices. Module thread only.

namespace qvn {

class ClientSession;

using NodeDataPtr = data_stream::NodeDataPtr;
using StatisticsItem = std::pair<NodePath, NodeStatistics>;

// The start time stamp of the first WMB demodulator vector of a value; other
// data carries none.
class TimestampExtractor : public NodeDataVisitor {
 public:
  void visit(std::vector<WmbDemodulatorVectorData>& vectors) override;
  std::optional<std::uint64_t> timestamp;
};

// Seconds per tick; throws QVAPIException naming the device for a value
// that is not finite and positive.
double requireTimeBase(double timeBase, const DeviceSerial& serial);
// A wait in seconds as whole ticks, rounded up; NaN and negative waits are
// 0 ticks and waits beyond the 64-bit range saturate.
std::uint64_t settlingTicks(double seconds, double timeBase);

// Learns from the device's "raw/stats/sync" node, at every grid point, from
// which time stamp on its data belongs to the point.
class WmbliNodeDataSync {
 public:
  WmbliNodeDataSync(ClientSession& session, const DeviceSerial& serial,
                    WmbSweeperParameters& parameters);
  // Reads the sync node's time stamp; throws QVInternalException "Unexpected
  // empty reply from getNodes" when it has no value.
  void onChangeGridNode();
  std::uint64_t minTimestamp() const { return minTimestamp_; }
  data_stream::SourceDefinition<NodeDataPtr>& output() { return output_; }

 private:
  std::uint64_t minTimestamp_;
  ClientSession& session_;
  data_stream::SourceDefinition<NodeDataPtr> output_;
  NodePath syncPath_;
  ScopedSubscription subscription_;
};

// Per device, drops the values stamped before the device's sync time stamp.
class MultiDeviceNodeDataSync {
 public:
  // A filter for the devices of the subscribed paths.
  MultiDeviceNodeDataSync(const ConstWmbSweeperParameters& plan, WmbSweeperParameters& parameters,
                          ClientSession& session);
  void operator()(NodeDataPtr data);
  // The device's sync time stamp; none for a device it does not filter.
  std::optional<std::uint64_t> minTimestamp(const DeviceSerial& serial) const;

  data_stream::SourceDefinition<NodeDataPtr> output;

 private:
  std::unordered_map<DeviceSerial, std::unique_ptr<WmbliNodeDataSync>, DeviceSerialHash> devices_;
  std::vector<data_stream::ScopedConnection> connections_;
};

data_stream::Source<NodeDataPtr> makeMultiDeviceNodeDataSync(
    data_stream::Source<NodeDataPtr> upstream, const ConstWmbSweeperParameters& plan,
    WmbSweeperParameters& parameters, ClientSession& session);

// Accumulates the settled samples of one path for the current grid point.
class NodeDataExtractor final : public NodeDataVisitor {
 public:
  NodeDataExtractor(const ConstWmbSweeperParameters& plan, WmbSweeperParameters& parameters,
                    double timeBase);
  void visit(std::vector<WmbDemodulatorVectorData>& vectors) override;
  void reset();

  const ComplexSampleStatistics& statistics() const { return statistics_; }
  // Seconds between the first and the last settled sample; 0 before both.
  double span() const;
  bool gotData = false;

 private:
  ComplexSampleStatistics statistics_;
  const ConstWmbSweeperParameters& plan_;
  WmbSweeperParameters& parameters_;
  double timeBase_;
  std::optional<std::uint64_t> settleEnd_;
  std::optional<std::uint64_t> firstTimestamp_;
  std::optional<std::uint64_t> lastTimestamp_;
  ScopedSubscription subscription_;
};

// Throws QVAPIException "The WMBLI sweeper only supports demodulator data."
// unless the path (without its device level) is demods/N/sample.
void checkSupportedNode(const std::string& path);

// Emits the statistics of its path once the point's averaging condition
// holds, and again with every further value until the grid moves on.
class WmbliNodeDataProcessor {
 public:
  WmbliNodeDataProcessor(const std::string& path, const ConstWmbSweeperParameters& plan,
                         WmbSweeperParameters& parameters);
  void operator()(NodeDataPtr data);

  data_stream::SourceDefinition<StatisticsItem> output;

 private:
  const ConstWmbSweeperParameters& plan_;
  WmbSweeperParameters& parameters_;
  DeviceSerial serial_;
  std::unique_ptr<NodeDataExtractor> extractor_;
  std::string path_;
  std::optional<std::uint64_t> demodulatorIndex_;
};

data_stream::Source<StatisticsItem> makeWmbliNodeDataProcessor(
    data_stream::Source<NodeDataPtr> upstream, const std::string& path,
    const ConstWmbSweeperParameters& plan, WmbSweeperParameters& parameters);

// Writes the node assignments of the grid points to every device of the
// sweep and publishes the index of the point written.
class GridPointStepper {
 public:
  // Writes point 0 and sets the index to 0.
  GridPointStepper(ClientSession& session, const ConstWmbSweeperParameters& plan,
                   WmbSweeperParameters& parameters);
  // Writes the next point (none after the last) and sets the index one on.
  void advance();
  void write(const std::vector<NodeAssignment>& assignments);

 private:
  ClientSession& session_;
  const ConstWmbSweeperParameters& plan_;
  WmbSweeperParameters& parameters_;
};

}  // namespace qvn
