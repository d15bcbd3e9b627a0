/*
 * Converts node data to Python objects, either flat by path or nested by path level. For the
 * nested form the nodes are first placed in a Mattree by their paths, and treeToDict then walks
 * that tree recursively. In both forms PythonVisitor converts the data of the single node.
 */
#include "python/node_collections.hpp"

#include <string>
#include <utility>

#include "nodedata/path_branch.hpp"
#include "python/py_values.hpp"
#include "python/python_visitor.hpp"

namespace qvn::python {
namespace {

template <class Holder>
py::object treeToDict(Mattree<Holder>& node, bool debug) {
  const auto fields = node.children();
  // Only a leaf's value is converted; a value held by a node that also has children does not
  // appear in the result.
  if (fields.empty()) {
    const Holder& value = node.value();
    if (!value || value->empty()) {
      return py::dict();
    }
    return PythonVisitor(*value, debug).result();
  }
  py::dict dict;
  for (const auto& [name, cells] : fields) {
    // A single cell gets no index level: one cell gives {"a": x}, two give {"a": {"0": x, "1":
    // y}}.
    if (cells == 1) {
      dict[nameToPython(name)] = treeToDict(node(name, 0), debug);
      continue;
    }
    py::dict byIndex;
    for (std::uint64_t i = 0; i < cells; ++i) {
      byIndex[py::str(std::to_string(i))] = treeToDict(node(name, i), debug);
    }
    dict[nameToPython(name)] = std::move(byIndex);
  }
  return std::move(dict);
}

template <class Holder>
void place(Mattree<Holder>& root, const std::string& path, Holder node) {
  root.follow(pathToBranch(path, false, false)).setValue(std::move(node));
}

}  // namespace

py::object mattreeToDict(Mattree<std::shared_ptr<QvNode>>& node, bool debug) {
  return treeToDict(node, debug);
}

py::object mattreeToDict(Mattree<std::unique_ptr<QvNode>>& node, bool debug) {
  return treeToDict(node, debug);
}

py::object nodesToPython(std::vector<std::unique_ptr<QvNode>> nodes, bool flat, bool debug) {
  if (flat) {
    py::list pairs(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      pairs[i] = py::make_tuple(nameToPython(nodes[i]->path()),
                                PythonVisitor(*nodes[i], debug).result());
    }
    return py::module_::import("collections").attr("OrderedDict")(pairs);
  }
  Mattree<std::unique_ptr<QvNode>> root;
  for (auto& node : nodes) {
    // Copied in a separate statement: within one call, the move into the parameter could empty
    // node before path() is read.
    const std::string path = node->path();
    place(root, path, std::move(node));
  }
  return mattreeToDict(root, debug);
}

py::object nodeMapToPython(const PathNodeMap& nodes, bool flat, bool debug) {
  if (flat) {
    py::dict dict;
    for (const auto& [path, node] : nodes) {
      dict[nameToPython(path)] = PythonVisitor(*node, debug).result();
    }
    return std::move(dict);
  }
  Mattree<std::shared_ptr<QvNode>> root;
  for (const auto& [path, node] : nodes) {
    // Copies the shared pointer, so the caller's map keeps its nodes.
    place(root, path, node);
  }
  return mattreeToDict(root, debug);
}

}  // namespace qvn::python
