#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "nodedata/chunk_status.hpp"
#include "nodedata/node_data.hpp"
#include "nodedata/sample_loss_detector.hpp"

namespace qvn::detail {

// Sample-loss state per node path that lasts from poll to poll, so that a
// gap between the data of two polls is found. Received vectors and
// demodulator samples are judged here; events are left to the nodes they
// are appended to, which judge them from the chunk settings. Missing samples
// are never filled on this road. Used by the polling thread only.
class MissingSampleHandler {
 public:
  // Takes the settings of `flags` (FILL, THROW, DETECT) for the data's path,
  // judges the data and returns the path's status, which stays valid as long
  // as the handler. Throws ApiSampleLossException "Sample loss in '<path>'
  // detected." when THROW is set and these data revealed a loss; the path's
  // status keeps the finding, so that later nodes carry it.
  const ChunkStatus& process(NodeData& data, std::int32_t flags);
  // Drops the state of the path (lower case); its next data start afresh.
  void forget(const std::string& path) { entries_.erase(path); }

  // The state of one path.
  class Impl : public NodeDataVisitor {
   public:
    // Clears a FILL setting with a warning where filling is not offered.
    void ignoreFill();

    void visit(std::vector<WmbDemodulatorVectorData>& data) override;
    void visit(std::vector<WmbScopeVectorData>& data) override;
    void visit(std::vector<WmbResultLoggerVectorData>& data) override;
    void visit(std::vector<WmbWaveformVectorData>& data) override;
    void visit(std::vector<CoreVectorData>& data) override;
    void visit(std::vector<CoreDemodSample>& data) override;

    ChunkStatus status;
    SampleLossDetector detector;

   private:
    template <class T>
    void takeContinuousTime(const std::vector<T>& data);
  };

 private:
  std::unordered_map<std::string, Impl> entries_;
};

}  // namespace qvn::detail
