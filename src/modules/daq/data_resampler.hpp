#pragma once

#include <cstdint>
#include <vector>

#include "modules/daq/trigger_metadata.hpp"
#include "nodedata/core_node_visitor.hpp"

namespace qvn {

// The columns of one row: column k lies at gridStart + k x columnStep ticks.
struct ResampleGrid {
  std::uint64_t gridStart = 0;
  std::uint64_t columnStep = 1;
  std::uint64_t columns = 0;
  // 1 nearest, 2 linear (with cell averages), 4 as 2; any other value as 1.
  std::int32_t gridMode = 2;
  bool preview = false;
};

// Fills one node's row of a trigger: copied sample by sample when the node's
// samples lie on the columns, else resampled per column (cell average,
// linear or nearest), leaving NaN in gaps of the data. Made on the stack for
// one node and passed to the node's accept; only reads the node.
class DataResampler : public CoreNodeVisitor {
 public:
  // Throws QVAPIException when the column step is 0.
  DataResampler(NodeTrigMetaData& row, const std::vector<std::uint64_t>& signalIndices,
                const ResampleGrid& grid, double& lastFrequency);

  void visit(qvData<CoreTriggerSample>& node) override;
  void visit(qvData<CoreCounterSample>& node) override;
  void visit(qvData<CoreImpedanceSample>& node) override;
  void visit(qvData<CoreVectorData>& node) override;
  void visit(qvData<CoreAsyncReply>& node) override;
  void visit(qvData<CoreAdvisorWave>& node) override;
  void visit(qvData<CoreSpectrumWave>& node) override;
  void visit(qvData<CoreSweeperWave>& node) override;
  void visit(qvData<CoreTreeChange>& node) override;
  void visit(qvData<CoreScopeWave>& node) override;
  void visit(qvData<CorePwaWave>& node) override;
  void visit(qvData<CoreComplex>& node) override;
  void visit(qvData<CoreDouble>& node) override;
  void visit(qvData<CoreDioSample>& node) override;
  void visit(qvData<CoreAuxInSample>& node) override;
  void visit(qvData<CoreDemodSample>& node) override;
  void visit(qvData<CoreInteger>& node) override;
  void visit(qvData<CoreString>& node) override;

 private:
  template <class T>
  void resample(const qvData<T>& node);
  template <class T>
  void copyExact(const qvData<T>& node);
  template <class T>
  void interpolate(const qvData<T>& node);
  template <class T>
  void takeLastFrequency(const qvData<T>& node);

  NodeTrigMetaData& row_;
  const std::vector<std::uint64_t>& signalIndices_;
  ResampleGrid grid_;
  double& lastFrequency_;
};

}  // namespace qvn
