#pragma once

#include <vector>

#include "nodedata/core_vector_data.hpp"
#include "nodedata/sample_records.hpp"
#include "nodedata/wmb_vector_data.hpp"
#include "qvn/qv_types.h"

namespace qvn {

// Double dispatch over the kinds of received node data. The vectors are
// handed over for the visitor to take their elements; an operation that a
// visitor does not override does nothing. Not owned through this interface,
// so its destructor is not virtual.
class NodeDataVisitor {
 public:
  virtual void visit(std::vector<WmbDemodulatorVectorData>&) {}
  virtual void visit(std::vector<WmbScopeVectorData>&) {}
  virtual void visit(std::vector<WmbResultLoggerVectorData>&) {}
  virtual void visit(std::vector<WmbWaveformVectorData>&) {}
  virtual void visit(std::vector<CoreVectorData>&) {}
  virtual void visit(std::vector<CoreDemodSample>&) {}
  virtual void visit(const QVEvent&) {}

 protected:
  NodeDataVisitor() = default;
  NodeDataVisitor(const NodeDataVisitor&) = default;
  NodeDataVisitor& operator=(const NodeDataVisitor&) = default;
  ~NodeDataVisitor() = default;
};

}  // namespace qvn
