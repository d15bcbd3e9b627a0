#pragma once

#include <cstdint>

#include "nodedata/value_types.hpp"

namespace qvn {

class QvNodeNone;

// Double dispatch over the node types: QvNode::accept calls the one visit
// operation of the node's concrete type. A visitor overrides the operations
// it needs; the others do nothing. Visitors are not owned through this
// interface, so its destructor is not virtual.
class CoreNodeVisitor {
 public:
  virtual void visit(qvData<WmbDemodulatorVectorData>&) {}
  virtual void visit(qvData<WmbScopeVectorData>&) {}
  virtual void visit(qvData<WmbResultLoggerVectorData>&) {}
  virtual void visit(qvData<WmbWaveformVectorData>&) {}
  virtual void visit(qvData<CoreTriggerSample>&) {}
  virtual void visit(qvData<CoreCounterSample>&) {}
  virtual void visit(qvData<CoreImpedanceSample>&) {}
  virtual void visit(qvData<CoreVectorData>&) {}
  virtual void visit(qvData<CoreAsyncReply>&) {}
  virtual void visit(qvData<CoreAdvisorWave>&) {}
  virtual void visit(qvData<CoreSpectrumWave>&) {}
  virtual void visit(qvData<CoreSweeperWave>&) {}
  virtual void visit(qvData<CoreTreeChange>&) {}
  virtual void visit(qvData<CoreScopeWave>&) {}
  virtual void visit(qvData<CorePwaWave>&) {}
  virtual void visit(qvData<CoreComplex>&) {}
  virtual void visit(qvData<CoreDouble>&) {}
  virtual void visit(qvData<CoreDioSample>&) {}
  virtual void visit(qvData<CoreAuxInSample>&) {}
  virtual void visit(qvData<CoreDemodSample>&) {}
  // No node of plain 64-bit values is ever made; the operation keeps its slot.
  virtual void visit(qvData<std::uint64_t>&) {}
  virtual void visit(qvData<CoreInteger>&) {}
  virtual void visit(qvData<std::string>&) {}
  virtual void visit(qvData<CoreString>&) {}
  virtual void visit(QvNodeNone&) {}

 protected:
  CoreNodeVisitor() = default;
  CoreNodeVisitor(const CoreNodeVisitor&) = default;
  CoreNodeVisitor& operator=(const CoreNodeVisitor&) = default;
  ~CoreNodeVisitor() = default;
};

}  // namespace qvn
