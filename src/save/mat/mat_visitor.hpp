#pragma once

#include "nodedata/core_node_visitor.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/qv_node_none.hpp"
#include "save/mat/mat_base.hpp"

namespace qvn {

// Turns one node into the one MAT element that stands at its leaf of the
// file's variable tree. Made for one node, used for one accept.
//
// `result` stays empty for nodes that get no element: the WMB vector types
// (no layout) and nodes whose only data would be a last value never received
// (`neverReceived` set); the file writer names both in its warning.
class MATVisitor final : public CoreNodeVisitor {
 public:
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
  void visit(qvData<std::uint64_t>& node) override;
  void visit(qvData<CoreInteger>& node) override;
  void visit(qvData<std::string>& node) override;
  void visit(qvData<CoreString>& node) override;
  void visit(QvNodeNone& node) override;

  MATElement result;
  bool neverReceived = false;
};

// The node frame: no chunks give the empty matrix; a multi-chunk node a
// 1 x n cell of its chunks (0 x 0 when its only chunk is empty); any other
// node its last chunk, or, when that is empty and `useLastValue`, a one-sample
// chunk of the node's last value. Returns null when that last value was never
// received (time stamp 0, or an empty byte array).
template <class T>
MATElement nodeToMAT(const qvData<T>& node, bool useLastValue);

}  // namespace qvn
