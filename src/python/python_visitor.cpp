/*
 * Accepting the node in the constructor leads to the visit overload for its value type, which
 * stores the converted chunks in result_, so result() is complete as soon as construction ends.
 */
#include "python/python_visitor.hpp"

#include "python/chunk_to_python.hpp"

namespace qvn::python {

template <class T>
py::object chunksToPython(const qvData<T>& node, bool debug) {
  const auto& chunks = node.chunks();
  if (chunks.empty()) {
    return py::list();
  }
  if (!node.isMultiChunk()) {
    return chunkToPython(*chunks.back(), node.isTimestamped(), debug);
  }
  py::list list(chunks.size());
  std::size_t i = 0;
  for (const auto& chunk : chunks) {
    list[i++] = chunkToPython(*chunk, node.isTimestamped(), debug);
  }
  return std::move(list);
}

// debug_ has to be set before accept runs, because the visit overloads read it.
PythonVisitor::PythonVisitor(QvNode& node, bool debug) : debug_(debug) { node.accept(*this); }

#define QVN_PY_VISIT(T)                                 \
  void PythonVisitor::visit(qvData<T>& node) {          \
    result_ = chunksToPython(node, debug_);             \
  }
QVN_NODE_VALUE_TYPES(QVN_PY_VISIT)
QVN_PY_VISIT(std::uint64_t)
#undef QVN_PY_VISIT

void PythonVisitor::visit(QvNodeNone&) { result_ = py::list(); }

}  // namespace qvn::python
