#pragma once

#include <pybind11/pybind11.h>

#include "nodedata/core_node_visitor.hpp"
#include "nodedata/qv_data.hpp"
#include "nodedata/qv_node_none.hpp"

namespace qvn::python {

namespace py = pybind11;

// Turns the node data of one path into one Python object: [] for a node
// without chunks, the object of the last chunk, or with the node's
// multi-chunk flag a list of the objects of every chunk, oldest first. The
// debug flag adds the raw headers of vector records. One visitor converts
// one node, at construction; caller's thread, interpreter lock held.
class PythonVisitor : public CoreNodeVisitor {
 public:
  PythonVisitor(QvNode& node, bool debug);

  py::object result() const { return result_; }

#define QVN_PY_VISIT(T) void visit(qvData<T>& node) override;
  QVN_NODE_VALUE_TYPES(QVN_PY_VISIT)
  QVN_PY_VISIT(std::uint64_t)
#undef QVN_PY_VISIT
  void visit(QvNodeNone& node) override;

 private:
  py::object result_;
  bool debug_;
};

}  // namespace qvn::python
